# Logger micro-benchmarks: text line, filtered line, binary record.
add_executable(bench_logger ${CMAKE_CURRENT_LIST_DIR}/bench_logger.cpp)
target_link_libraries(bench_logger PRIVATE zem_runtime benchmark::benchmark)
