# Fuzz target of the client and host stream reassembly through a socket pair, in chunks.
zem_add_fuzzer(fuzz_stream_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stream_receive.cpp LIBS zem_core)
