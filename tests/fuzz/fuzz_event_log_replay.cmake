# Fuzz target of the console event log reader (reopen and replay).
zem_add_fuzzer(fuzz_event_log_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_event_log_replay.cpp LIBS zem_core)
