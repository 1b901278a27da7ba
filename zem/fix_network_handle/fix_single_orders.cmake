# Single-order requests: NewOrderSingle, OrderCancelReplaceRequest and OrderCancelRequest; the
# field readers and the request handling they share with the spread and exercise requests.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_single_orders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_request_fields.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_request_handler.cpp)
