# Position maintenance (exercise) and journal download requests.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_position_requests.cpp)
