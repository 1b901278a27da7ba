# Fuzz target of the agent's file readers: the registry file (sections, keys, installed markets)
# and the enciphered session file.
zem_add_fuzzer(fuzz_agent_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_agent_files.cpp LIBS zem_agent_core)
