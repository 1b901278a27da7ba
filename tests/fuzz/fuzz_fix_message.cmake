# Fuzz target of the FIX message path: engine parse with the system's dictionary, then the Logon
# checks, admission and request handlers.
if(TARGET zem_fix)
  zem_add_fuzzer(fuzz_fix_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_fix_message.cpp LIBS zem_core)
  zem_fuzz_fix_engine(fuzz_fix_message)
endif()
