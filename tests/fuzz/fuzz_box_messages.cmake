# Fuzz target of the box controller's handling of the host's answers during a logon the input drives.
zem_add_fuzzer(fuzz_box_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_box_messages.cpp LIBS zem_core)
