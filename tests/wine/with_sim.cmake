# For Windows tests that need the focuser simulator as COM3:
#
#   include(${PROJECT_SOURCE_DIR}/tests/wine/with_sim.cmake)
#   halvorin_add_test(my_wine_test SOURCES my_test.cpp ${HALVORIN_SIM_CONTROL_SOURCES}
#                     LIBS ... WRAPPER ${HALVORIN_WITH_SIM})
#   halvorin_with_sim_lock(my_wine_test)
#
# Simulator options go before the "--" that ends HALVORIN_WITH_SIM, e.g.
#   WRAPPER ${HALVORIN_WITH_SIM_BASE} --model riv-a3 --
# The native tree is HALVORIN_NATIVE_BIN (scripts/test passes it).
set(HALVORIN_WITH_SIM_BASE ${PROJECT_SOURCE_DIR}/tests/wine/with-sim --sim
                           ${HALVORIN_NATIVE_BIN}/sim/focuser-sim)
set(HALVORIN_WITH_SIM ${HALVORIN_WITH_SIM_BASE} --)
set(HALVORIN_SIM_CONTROL_SOURCES ${PROJECT_SOURCE_DIR}/tests/wine/sim_control_win32.cpp)

# Every test served by with-sim uses the prefix's COM3 and COM4.
function(halvorin_with_sim_lock)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK wine-com3)
endfunction()
