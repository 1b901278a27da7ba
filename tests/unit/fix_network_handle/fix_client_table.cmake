# FIX client table and the session utilities (host time, session-id copies, session files).
zem_add_test(fix_client_table_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_client_table.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_session_utils.cpp
  LIBS zem_core)
set_target_properties(fix_client_table_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_client_table_tests PRIVATE HAVE_STD_UNIQUE_PTR)
