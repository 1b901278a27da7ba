# Fuzz target of the host session: host messages, flushes, resets and requests against its numbering.
zem_add_fuzzer(fuzz_host_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_host_session.cpp LIBS zem_core)
