# The FIX 4.2 data dictionary of config/ under the sample FIX settings: requests and every report
# the builders make, parsed and checked as the engine does.
zem_add_test(fix_dictionary_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fix_dictionary.cpp
  LIBS zem_core)
set_target_properties(fix_dictionary_tests PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
target_compile_definitions(fix_dictionary_tests PRIVATE HAVE_STD_UNIQUE_PTR ZEM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
