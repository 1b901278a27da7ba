# Fuzz target of response processing on a batch of host packets and flushes, as its thread runs it.
zem_add_fuzzer(fuzz_response_processing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_response_processing.cpp LIBS zem_core)
