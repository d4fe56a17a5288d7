# Cross build for 64-bit Windows with mingw-w64 (posix threads); tests run under
# Wine in a 64-bit prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Wine's 64-bit loader: plain "wine" starts the 32-bit builtins (regsvr32,
# cscript, reg) even in a 64-bit prefix.
set(HALVORIN_WINE /usr/lib/wine/wine64)
set(HALVORIN_WINE_ARCH win64)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVORIN_WINE})
# Type libraries of the 64-bit system kind: a 32-bit one would be registered
# over the 32-bit DLL's entry.
set(HALVORIN_WIDL_NAME x86_64-w64-mingw32-widl)
set(HALVORIN_WIDL_TARGET --win64)
set(HALVORIN_STDOLE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
