# Fuzz target of the console tool's frame reader on a gateway's console-port stream, and of what
# the version check, the user list and the event view make of each frame.
zem_add_fuzzer(fuzz_vesk_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vesk_frames.cpp LIBS vesk_core)
