# Market codecs fuzz target: trim, untrim and measure for every market and user-id width.
zem_add_fuzzer(fuzz_codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_codecs.cpp LIBS zem_core)
