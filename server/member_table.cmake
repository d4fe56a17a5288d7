# The members of IFocuser as a table, with lookup by name and invoke by
# DISPID: portable, built on both toolchains.
add_library(member_table STATIC ${CMAKE_CURRENT_LIST_DIR}/member_table.cpp)
target_include_directories(member_table PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(member_table PUBLIC driver)
