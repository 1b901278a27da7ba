# Fuzz target of the FIX status pages' request check: which requests reach the engine's page
# builder. The engine's headers need C++14, like the FIX module.
if(TARGET zem_fix)
  zem_add_fuzzer(fuzz_http_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_status.cpp LIBS zem_core)
  foreach(target fuzz_http_status fuzz_http_status_regression)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
      target_compile_definitions(${target} PRIVATE HAVE_STD_UNIQUE_PTR)
      target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/zem)
    endif()
  endforeach()
endif()
