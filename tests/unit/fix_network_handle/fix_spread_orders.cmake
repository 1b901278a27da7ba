# Spread requests: golden bytes per request kind, refusals, leg readers and the handlers.
zem_add_test(fix_spread_orders_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_spread_orders.cpp
  LIBS zem_core)
set_target_properties(fix_spread_orders_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_spread_orders_tests PRIVATE HAVE_STD_UNIQUE_PTR)
