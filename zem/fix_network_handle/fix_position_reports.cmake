# Position maintenance and give-up reports.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_position_reports.cpp)
