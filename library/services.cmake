# Configuration reader, MD5, option parser, hash table and error printer.
list(APPEND KI_SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ki_getopt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hash_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vperror.cpp
)
