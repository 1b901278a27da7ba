# Fuzz target of host packet unpacking, plain and LZO1Z-compressed.
zem_add_fuzzer(fuzz_packet_unpack SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_packet_unpack.cpp LIBS zem_core)
