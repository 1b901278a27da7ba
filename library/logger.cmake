# Logger: file names (layout-independent) and binary records (gateway message layout).
list(APPEND KI_SERVICES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_name.cpp)
list(APPEND ZEM_MESSAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_binary.cpp)
