# Fuzz target of the agent's reading of the QUELM server's messages: the text header, the
# statistics request body, the upload confirmation and the deciphered logon answer.
zem_add_fuzzer(fuzz_agent_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_agent_messages.cpp LIBS zem_agent_core)
