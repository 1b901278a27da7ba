// The gateway's version text and the date and time of its build.
#pragma once

const char *zem_version_text();
const char *zem_build_date();
const char *zem_build_time();
