# The fault matrix tool (bench/fault_matrix.h) and the night soak.
add_executable(fault_matrix ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_main.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/fault_matrix.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_cells.cpp)
target_link_libraries(fault_matrix PRIVATE driver sim)

add_executable(night_soak ${CMAKE_CURRENT_LIST_DIR}/night_soak.cpp)
target_link_libraries(night_soak PRIVATE driver sim device alpaca_device alpaca_test_client)
