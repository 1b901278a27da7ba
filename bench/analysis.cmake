# Analysis of a generated CM session as a summary request runs it (bench/analysis.sh drives it).
add_executable(bench_analysis ${CMAKE_CURRENT_LIST_DIR}/bench_analysis.cpp)
target_link_libraries(bench_analysis PRIVATE zem_agent_core zem_binary_log_generator)
