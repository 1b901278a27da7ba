# Fuzz target of the console tool's file readers: registry sections and the keys in them,
# key-value configuration files, and the FIX settings file as the FIX dialogs read and rewrite it.
zem_add_fuzzer(fuzz_vesk_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vesk_files.cpp LIBS vesk_core)
