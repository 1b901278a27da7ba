# Report field rules and the single-order execution reports built on them.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_report_rules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_order_reports.cpp)
