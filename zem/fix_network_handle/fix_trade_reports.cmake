# Stop, trigger, trade and order error execution reports.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_trade_reports.cpp)
