# Single-order requests: NewOrderSingle, OrderCancelReplaceRequest and OrderCancelRequest.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_single_orders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_request_fields.cpp)
