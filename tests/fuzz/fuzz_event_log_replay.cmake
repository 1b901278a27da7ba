# Fuzz target of the console event log reader (reopen and replay).
# With ZEM_BUILD_FUZZ (clang) a libFuzzer binary with AddressSanitizer and UndefinedBehaviorSanitizer
# over an instrumented zem_core; in every build fuzz_event_log_replay_regression replays its corpus.
zem_add_fuzzer(fuzz_event_log_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_event_log_replay.cpp LIBS zem_core)

if(ZEM_BUILD_FUZZ)
  target_compile_options(fuzz_event_log_replay PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
  target_link_options(fuzz_event_log_replay PRIVATE -fsanitize=address,undefined)
  get_property(zem_core_fuzz_instrumented GLOBAL PROPERTY ZEM_CORE_FUZZ_INSTRUMENTED)
  if(NOT zem_core_fuzz_instrumented)
    set_property(GLOBAL PROPERTY ZEM_CORE_FUZZ_INSTRUMENTED TRUE)
    target_compile_options(zem_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
    target_link_options(zem_core INTERFACE -fsanitize=address,undefined)
  endif()
endif()
