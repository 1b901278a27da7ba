# FIX engine extensions against an in-process acceptor and initiator on loopback.
zem_add_test(fix_engine_ext_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_engine_ext.cpp
  LIBS zem_core)
set_target_properties(fix_engine_ext_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_engine_ext_tests PRIVATE HAVE_STD_UNIQUE_PTR)
