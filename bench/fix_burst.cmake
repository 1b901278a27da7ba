# The FIX client of the trade confirmation burst benchmark (bench/fix_burst.sh): a plain socket.
add_executable(fix_burst_client ${CMAKE_CURRENT_LIST_DIR}/fix_burst_client.cpp)
