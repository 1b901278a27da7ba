# Field checks, price conversion and date/time helpers.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_field_utils.cpp)
