# Multi-leg execution reports built from golden exchange messages.
zem_add_test(fix_multileg_reports_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_multileg_reports.cpp
  LIBS zem_core)
set_target_properties(fix_multileg_reports_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_multileg_reports_tests PRIVATE HAVE_STD_UNIQUE_PTR)
