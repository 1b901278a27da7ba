// Who is on the other end of an accepted console connection. The console ports serve only a
// local peer running as the gateway's own user or as root; a TCP socket carries no credentials
// (SO_PEERCRED reports none for it), so the owner of the peer's socket is asked of the kernel's
// socket diagnostics by the connection's address pair.
#pragma once

#include <sys/types.h>

enum console_peer_result : int {
    CONSOLE_PEER_ALLOWED = 0,
    CONSOLE_PEER_OTHER_USER = 1,   // a local peer of another user
    CONSOLE_PEER_NOT_LOCAL = 2,    // not from a loopback address
    CONSOLE_PEER_UNKNOWN = 3,      // its socket could not be found or has no owner any more
};

// Checks the peer of a connected IPv4 socket against allowed_uid (root is always allowed).
// peer_uid gets the owner found, or -1.
int console_peer_check(int socket, uid_t allowed_uid, long *peer_uid);

const char *console_peer_result_text(int result);
