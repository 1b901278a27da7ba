# FIX send thread, client notifications and response delivery, against in-process engine sessions.
zem_add_test(fix_send_thread_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_send_thread.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_response_delivery.cpp
  LIBS zem_core)
set_target_properties(fix_send_thread_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_send_thread_tests PRIVATE HAVE_STD_UNIQUE_PTR)
