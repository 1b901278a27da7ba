# Fuzz target of the FIX message path: engine parse with the system's dictionary, then the Logon
# checks, admission and request handlers. The engine's headers need C++14, like the FIX module.
if(TARGET zem_fix)
  zem_add_fuzzer(fuzz_fix_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_fix_message.cpp LIBS zem_core)
  foreach(target fuzz_fix_message fuzz_fix_message_regression)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
      target_compile_definitions(${target} PRIVATE HAVE_STD_UNIQUE_PTR ZEM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/zem)
      if(ZEM_SANITIZE OR ZEM_BUILD_FUZZ)
        target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
      endif()
      if(ZEM_BUILD_FUZZ)
        # As for the FIX module: the engine's integer parser wraps on more than ten digits.
        target_compile_options(${target} PRIVATE -fno-sanitize=signed-integer-overflow)
      endif()
    endif()
  endforeach()
endif()
