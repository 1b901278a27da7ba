// zem_agent: keeps the link to the QUELM monitoring server for the installed gateways.
#include "zem_agent_main/agent_command_line.h"

int main(int argc, char **argv) {
    return zem_agent_main(argc, argv);
}
