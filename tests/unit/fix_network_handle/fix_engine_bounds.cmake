# What the FIX acceptor lets a peer cost, the gate before the released Logon, the status pages,
# and the store and log files, against the acceptor on loopback and raw sockets.
zem_add_test(fix_engine_bounds_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_engine_bounds.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_engine_files.cpp
  LIBS zem_core)
set_target_properties(fix_engine_bounds_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_engine_bounds_tests PRIVATE HAVE_STD_UNIQUE_PTR)
