# Fuzz target of the market configuration file check (34 bytes with their MD5 digest).
zem_add_fuzzer(fuzz_mkt_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mkt_config.cpp LIBS zem_core)
