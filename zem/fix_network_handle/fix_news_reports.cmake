# News from broadcasts and control messages, and order cancel rejects.
list(APPEND FIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fix_news_reports.cpp
                        ${CMAKE_CURRENT_SOURCE_DIR}/fix_cancel_rejects.cpp)
