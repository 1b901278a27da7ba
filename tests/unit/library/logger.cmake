# Logger: text lines, binary records, file naming and renaming.
zem_add_test(logger_tests
  SOURCES test_logger_text.cpp test_logger_binary.cpp test_logger_files.cpp
  LIBS zem_runtime)

# Day-change publication under concurrent readers; also run under ThreadSanitizer.
zem_add_test(logger_concurrency_tests
  SOURCES test_logger_concurrency.cpp
  LIBS zem_runtime
  LABELS tsan)
