// One read of the missing part of a frame from a stream socket, shared by the client port and
// the host link.
#pragma once

#include <cstdint>

struct logger_object_struct;

// Reads up to *remaining bytes to *position and advances both. KI_SUCCESS when bytes came,
// KI_INCOMPLETE when none are there now, KI_DISCONNECT when the peer closed or the read failed
// (logged, naming the peer as `peer`).
int stream_receive_part(int socket, uint8_t **position, uint16_t *remaining, int handle, const char *peer,
                        logger_object_struct *logger);
