// zem: the member-side exchange gateway, one process per market.
#include "zem_main/command_line.h"

int main(int argc, char **argv) { return zem_main(argc, argv); }
