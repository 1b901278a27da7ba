// Finding the user of a loopback TCP peer: SO_PEERCRED where the kernel fills it, otherwise one
// exact lookup of the peer's socket (its source is our destination) through NETLINK_SOCK_DIAG.
#include "interface_module/console_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A recv on the netlink socket gives up after half a second rather than waiting for the kernel
// without limit.
constexpr int DIAG_REPLY_TIMEOUT_US = 500000;

bool loopback(const sockaddr_in &address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

// Credentials the kernel gives for the socket itself; on TCP it gives none (pid 0).
bool peer_credentials(int socket, long *uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A call that succeeds but reports pid 0 is treated as no answer, so the caller falls back to
    // the netlink lookup.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid == 0) return false;
    *uid = static_cast<long>(credentials.uid);
    return true;
}

// Owner of the peer's socket. False when it is not found or no longer belongs to a process (a
// peer that already closed leaves only a kernel-owned remnant, inode 0).
bool peer_socket_owner(const sockaddr_in &peer, const sockaddr_in &local, long *uid) {
    // A fresh netlink socket is opened for each lookup, and every path after it opens reaches the
    // close below.
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return false;
    timeval limit{0, DIAG_REPLY_TIMEOUT_US};
    // The result is not checked; if the option is not set, recv waits with no time limit.
    setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // All TCP states are accepted, so the peer's socket is found whatever state it is in.
    query.request.idiag_states = ~0u;
    // The lookup is made from the peer's side: its source is the peer's address and port, its
    // destination ours. Both stay in network order, as sockaddr_in holds them and inet_diag
    // expects.
    query.request.id.idiag_sport = peer.sin_port;
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // With no cookie, the kernel matches on addresses and ports alone.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(diag, &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof query)) {
        // The buffer is aligned for nlmsghdr, so the header cast below reads a properly aligned
        // struct.
        alignas(nlmsghdr) unsigned char reply[8192];
        ssize_t received;
        // Only EINTR is retried. A timeout or other error leaves received negative, and found
        // stays false.
        do {
            received = recv(diag, reply, sizeof reply, 0);
        } while (received < 0 && errno == EINTR);
        const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
        // Only the first message is read. An error reply carries a different type and fails the
        // type test, and a reply too short for inet_diag_msg is rejected before the copy.
        if (received >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(header, static_cast<size_t>(received)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg message;
            std::memcpy(&message, NLMSG_DATA(header), sizeof message);
            if (message.idiag_inode != 0) {
                *uid = static_cast<long>(message.idiag_uid);
                found = true;
            }
        }
    }
    close(diag);
    return found;
}

}  // namespace

int console_peer_check(int socket, uid_t allowed_uid, long *peer_uid) {
    *peer_uid = -1;
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peer_length = sizeof peer;
    socklen_t local_length = sizeof local;
    // A socket whose ends are not both IPv4 (an IPv6 socket, for example) cannot be looked up here
    // and is reported unknown.
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 || peer.sin_family != AF_INET ||
        local.sin_family != AF_INET) {
        return CONSOLE_PEER_UNKNOWN;
    }
    if (!loopback(peer)) return CONSOLE_PEER_NOT_LOCAL;
    // SO_PEERCRED is tried first; the netlink lookup runs only when it gives nothing.
    if (!peer_credentials(socket, peer_uid) && !peer_socket_owner(peer, local, peer_uid)) {
        return CONSOLE_PEER_UNKNOWN;
    }
    // Root (uid 0) is always allowed, as is the given allowed_uid.
    if (*peer_uid == 0 || *peer_uid == static_cast<long>(allowed_uid)) return CONSOLE_PEER_ALLOWED;
    return CONSOLE_PEER_OTHER_USER;
}

const char *console_peer_result_text(int result) {
    switch (result) {
        case CONSOLE_PEER_ALLOWED: return "allowed";
        case CONSOLE_PEER_OTHER_USER: return "peer runs as another user";
        case CONSOLE_PEER_NOT_LOCAL: return "peer is not local";
        // Any other value, CONSOLE_PEER_UNKNOWN included, gets this text.
        default: return "peer's user could not be determined";
    }
}
