# Fuzz target of the host receive validator's check on one frame.
zem_add_fuzzer(fuzz_host_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_host_receive.cpp LIBS zem_core)
