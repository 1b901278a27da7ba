# The acceptor's framing, password blanking and socket helpers, and the HTTP status server.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_engine_wire.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_engine_http.cpp)
