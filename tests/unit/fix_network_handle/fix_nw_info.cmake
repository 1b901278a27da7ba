# FIX application object and Logon: callbacks on an object with test queues and unconnected
# engine sessions, and the Logon end to end through the gated acceptor.
zem_add_test(fix_nw_info_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_nw_info.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_logon.cpp
  LIBS zem_core)
set_target_properties(fix_nw_info_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_nw_info_tests PRIVATE HAVE_STD_UNIQUE_PTR)
