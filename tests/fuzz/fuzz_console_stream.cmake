# Fuzz target of the gateway's console port server: a console on a loopback port sends a byte
# stream in chunks, which the server must cut into its frames.
zem_add_fuzzer(fuzz_console_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_console_stream.cpp LIBS zem_core)
