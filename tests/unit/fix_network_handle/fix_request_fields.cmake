# The request fields' text checks: prices, quantities, ClOrdID and expiry dates.
zem_add_test(fix_request_fields_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_request_fields.cpp
  LIBS zem_core)
set_target_properties(fix_request_fields_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_request_fields_tests PRIVATE HAVE_STD_UNIQUE_PTR)
