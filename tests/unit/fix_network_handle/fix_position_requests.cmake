# Position maintenance and journal download requests: golden bytes, checks, and the handlers
# against a registered engine session.
zem_add_test(fix_position_requests_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_position_requests.cpp
  LIBS zem_core)
set_target_properties(fix_position_requests_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_position_requests_tests PRIVATE HAVE_STD_UNIQUE_PTR)
