# FIX application object, engine callbacks and the Logon with its exchange sign-on requests.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_nw_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_logon.cpp)
