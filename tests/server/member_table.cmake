halvorin_add_test(member_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/member_table_test.cpp
  LIBS member_table
  TIMEOUT 60)
