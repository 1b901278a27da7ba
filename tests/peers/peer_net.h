// Loopback socket and clock helpers shared by the simulated exchange and the trader workstation.
#pragma once

#include <cstdint>

// Monotonic clock in nanoseconds and milliseconds.
int64_t peer_now_ns();
int64_t peer_now_ms();

// Host seconds (since 1980-01-01 exchange time) and host jiffies (1/65536 s) of the wall clock.
int32_t peer_host_seconds();
int64_t peer_host_jiffies();

// Listening TCP socket on address:port (port 0 picks a free one); -1 on failure. The chosen port
// goes to *bound_port. A receive_buffer above 0 is the SO_RCVBUF its connections inherit.
int peer_listen(const char *address, uint16_t port, uint16_t *bound_port, int receive_buffer = 0);
// Blocking connect with a time-out, then non-blocking and no-delay; -1 on failure.
int peer_connect(const char *address, uint16_t port, int timeout_ms);
// Accepts one connection (non-blocking, no-delay); -1 when none is waiting or on failure.
int peer_accept(int listen_fd);
void peer_set_non_blocking(int fd);
void peer_close(int fd);
