# Configuration reader, MD5, option parser, hash table, error printer, redirection of the
# standard streams, the watch of the stop signals and the start-up failure reason.
list(APPEND KI_SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ki_getopt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hash_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vperror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redirect_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup_failure.cpp
)
