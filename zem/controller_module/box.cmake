# Box controller: box records, logon and logoff, box messages on the host link and its thread.
target_sources(zem_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/box_comm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/box_comm_host_messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/box_comm_notifications.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/box_comm_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/box_messages.cpp
)
