# Fuzz target of the user session's checks on client requests, closes and host answers.
zem_add_fuzzer(fuzz_user_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_user_session.cpp LIBS zem_core)
