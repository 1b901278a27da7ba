# Market codecs fuzz target. With ZEM_BUILD_FUZZ (clang) fuzz_codecs is a libFuzzer
# binary with AddressSanitizer and UndefinedBehaviorSanitizer, and zem_core is instrumented too
# so that the codec engine's own reads and writes are checked and give coverage; in every build
# fuzz_codecs_regression replays the seeds under tests/fuzz/corpus/fuzz_codecs.
zem_add_fuzzer(fuzz_codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_codecs.cpp LIBS zem_core)

if(ZEM_BUILD_FUZZ)
  target_compile_options(fuzz_codecs PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
  target_link_options(fuzz_codecs PRIVATE -fsanitize=address,undefined)
  get_property(zem_core_fuzz_instrumented GLOBAL PROPERTY ZEM_CORE_FUZZ_INSTRUMENTED)
  if(NOT zem_core_fuzz_instrumented)
    set_property(GLOBAL PROPERTY ZEM_CORE_FUZZ_INSTRUMENTED TRUE)
    target_compile_options(zem_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
    target_link_options(zem_core INTERFACE -fsanitize=address,undefined)
  endif()
endif()
