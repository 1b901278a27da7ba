# Fuzz target of the gateway's FIX settings file: the engine's settings reader, then the front
# end's store and log factories and its acceptor with the application object, not started.
if(TARGET zem_fix)
  zem_add_fuzzer(fuzz_fix_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_fix_settings.cpp LIBS zem_core)
  zem_fuzz_fix_engine(fuzz_fix_settings)
endif()
