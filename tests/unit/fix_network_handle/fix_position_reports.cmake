# Position maintenance and give-up report builders against golden exchange messages.
zem_add_test(fix_position_reports_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_position_reports.cpp
  LIBS zem_core)
set_target_properties(fix_position_reports_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_position_reports_tests PRIVATE HAVE_STD_UNIQUE_PTR)
