# Multi-leg execution reports.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_multileg_reports.cpp)
