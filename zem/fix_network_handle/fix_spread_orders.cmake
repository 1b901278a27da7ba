# Spread requests: SpreadMultiLegSingle and SpreadCancelReplaceRequest.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_spread_orders.cpp)
