// Values that differ between the gateway's and the agent's build of the runtime library.
#pragma once

// Longest line the configuration string reader reads (511 in the gateway, 1023 in the agent).
extern const int ki_config_line_length;
// 1 in the agent's build.
extern const int ki_agent_variant;
