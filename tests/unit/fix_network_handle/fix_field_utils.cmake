# Field checks, price conversion and date/time helpers.
zem_add_test(fix_field_utils_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_field_utils.cpp
  LIBS zem_core)
set_target_properties(fix_field_utils_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_field_utils_tests PRIVATE HAVE_STD_UNIQUE_PTR)
