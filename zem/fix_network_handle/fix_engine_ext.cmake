# FIX engine extensions: network handles, the handle-checked send, the Logon gate, the gated
# acceptor with NIC binding, and the file store and log with file access.
list(APPEND FIX_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_engine_ext.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_engine_acceptor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fix_engine_files.cpp)
