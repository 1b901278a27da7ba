# Fuzz target of the configuration reader (string and integer values) on a whole file.
zem_add_fuzzer(fuzz_config_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_reader.cpp LIBS zem_core)
