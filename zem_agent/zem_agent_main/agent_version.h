// Build date and time of the agent, for its version texts.
#pragma once

const char *zem_agent_build_date();
const char *zem_agent_build_time();
