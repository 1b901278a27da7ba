# Fuzz target of the agent's binary log reader and host packet unpacking (CM, FO, CD; both
# record header flavours; plain, compressed and batched messages).
zem_add_fuzzer(fuzz_log_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_log_reader.cpp LIBS zem_agent_core)
