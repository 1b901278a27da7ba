# Fuzz target of the client receive validator on one frame.
zem_add_fuzzer(fuzz_client_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_client_receive.cpp LIBS zem_core)
