// A listening socket on a free loopback port, for tests that connect to it themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The listening socket, or -1; address gets where it listens.
inline int loopback_listener(int backlog, sockaddr_in *address) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (bind(listener, reinterpret_cast<sockaddr *>(address), sizeof *address) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(address), &length) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}
