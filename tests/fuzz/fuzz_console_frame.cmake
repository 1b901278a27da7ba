# Fuzz target of the console's interactive frame handling, with the event log replay to a new realtime client.
zem_add_fuzzer(fuzz_console_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_console_frame.cpp LIBS zem_core)
