#The Windows service around focuser - alpaca.exe and its log file
#(service_win32.h, log_file_win32.h); included from alpaca / CMakeLists.txt in
#the Windows trees.The executable links alpaca_service and hands its server
#to RunAsServiceIfStarted.
add_library(alpaca_service STATIC ${CMAKE_CURRENT_LIST_DIR} /
            service_win32.cpp ${CMAKE_CURRENT_LIST_DIR} / log_file_win32.cpp)
    target_include_directories(alpaca_service PUBLIC ${PROJECT_SOURCE_DIR})
#SHGetFolderPathW(shell32); the rest is kernel32 and advapi32.
        target_link_libraries(alpaca_service PUBLIC advapi32 shell32)
