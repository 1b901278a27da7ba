# Fuzz target of the agent's QUELM link receive side: frame reassembly, length, sequence and
# checksum checks, and the text header read by the link and taken off by the processing thread.
zem_add_fuzzer(fuzz_agent_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_agent_link.cpp LIBS zem_agent_core)
