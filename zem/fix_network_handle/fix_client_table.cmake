# FIX client table and the session utilities it builds on.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_client_table.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_session_utils.cpp)
