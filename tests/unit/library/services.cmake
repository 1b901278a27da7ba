# Configuration reader, MD5, option parser, hash table, error printer and start-up failure reason.
find_package(OpenSSL REQUIRED)

zem_add_test(runtime_services_tests
  SOURCES test_config_reader.cpp test_md5.cpp test_getopt.cpp test_hash_table.cpp test_vperror.cpp
          test_startup_failure.cpp
  LIBS zem_runtime OpenSSL::Crypto)

# The agent's build reads longer configuration lines.
zem_add_test(runtime_services_agent_tests
  SOURCES test_config_agent.cpp
  LIBS ki_agent_runtime)
