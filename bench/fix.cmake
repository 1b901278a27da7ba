# FIX order round trips: the load tool and the engine's stock acceptor that answers at once.
# The packaged engine's headers need C++14 (dynamic exception specifications).
find_library(QUICKFIX_BENCH_LIBRARY quickfix REQUIRED)
foreach(tool fix_load fix_echo_acceptor)
  add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/${tool}.cpp)
  set_target_properties(${tool} PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
  target_compile_definitions(${tool} PRIVATE HAVE_STD_UNIQUE_PTR)
  target_link_libraries(${tool} PRIVATE ${QUICKFIX_BENCH_LIBRARY} Threads::Threads)
  target_include_directories(${tool} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
  if(ZEM_SANITIZE)
    target_compile_options(${tool} PRIVATE -fno-sanitize=vptr)
  endif()
endforeach()
