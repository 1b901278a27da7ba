# Console ports, console interface and event log.
target_sources(zem_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/console_frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/console_peer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/event_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/interface.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/interface_nw.cpp
)
