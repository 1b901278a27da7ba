# FIX send thread, its client notifications, and the delivery and conversion of responses.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_send_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_response_delivery.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_response_convert.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_waiting_responses.cpp)
