# Every allocation of the FIX callbacks and the response delivery failing in turn: the
# application object's critical section is always left. Replaces operator new for its binary.
zem_add_test(fix_lock_release_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_lock_release.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/failing_allocation.cpp
  LIBS zem_core)
set_target_properties(fix_lock_release_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_lock_release_tests PRIVATE HAVE_STD_UNIQUE_PTR)
