# Host side of the gateway under load against the in-process simulated exchange.
add_executable(bench_host_path ${CMAKE_CURRENT_LIST_DIR}/bench_host_path.cpp)
target_link_libraries(bench_host_path PRIVATE zem_core zem_peers benchmark::benchmark)
target_compile_definitions(bench_host_path PRIVATE ZEM_SAMPLE_CONFIG_DIR="${CMAKE_SOURCE_DIR}/config")
