// Loopback ports for tests that name a port before a program binds it. They come from below the
// kernel's ephemeral range, so no bind to port 0 and no outgoing connection can take one, and each
// is reserved across processes by an flock'ed file per port in /tmp/zem_test_ports, held until the
// process ends. scripts/ports.sh hands out ports the same way, so shell tests and C++ tests never
// get the same port while both run. Header only: C++14, for the FIX engine's tests too.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace peer_ports {

constexpr const char *LOCK_DIRECTORY = "/tmp/zem_test_ports";
// Ports handed out lie within this many below the ephemeral range (or above it when there is no room).
constexpr int POOL_SPAN = 12000;
constexpr int MIN_POOL = 1000;

struct pool_struct {
    int first;
    int last;  // inclusive; first > last: no pool
};

// The ports below the ephemeral range of the running kernel, else those above it.
inline pool_struct pool() {
    int low = 32768, high = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) {
            low = 32768;
            high = 60999;
        }
        std::fclose(f);
    }
    const int below_first = low - POOL_SPAN < 1024 ? 1024 : low - POOL_SPAN;
    if (low - below_first >= MIN_POOL) return {below_first, low - 1};
    const int above_last = high + POOL_SPAN > 65535 ? 65535 : high + POOL_SPAN;
    if (above_last - high >= MIN_POOL) return {high + 1, above_last};
    return {1, 0};
}

// True when nothing on this machine uses the port on any address, not even a closing connection.
inline bool unused(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The lock file of the port, opened (created if needed) without following links; -1 on failure.
inline int open_lock(int port) {
    struct stat st{};
    if (::mkdir(LOCK_DIRECTORY, 01777) == 0) {
        ::chmod(LOCK_DIRECTORY, 01777);  // shared by every user's test runs
    } else if (errno != EEXIST || ::lstat(LOCK_DIRECTORY, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d", LOCK_DIRECTORY, port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

struct registry_struct {
    std::mutex lock;
    std::vector<int> fds;  // lock files held until the process ends
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(::time(nullptr));
};

inline registry_struct &registry() {
    static registry_struct *held = new registry_struct;  // never destroyed: the locks last until exit
    return *held;
}

// Takes the lock file of the port without waiting; its descriptor, or -1 when another holds it.
inline int lock_port(int port) {
    const int fd = open_lock(port);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reserves the port for the rest of this process if no one holds it and it is unused; true when done.
inline bool try_reserve(int port) {
    const pool_struct p = pool();
    if (port < p.first || port > p.last) return false;
    registry_struct &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    const int fd = lock_port(port);
    if (fd < 0) return false;
    if (!unused(port)) {
        ::close(fd);
        return false;
    }
    r.fds.push_back(fd);
    return true;
}

// A port with every port + offset also reserved (offsets above 0, for programs that derive ports
// from one); 0 when none could be had.
inline int reserve_with(std::initializer_list<int> offsets) {
    const pool_struct p = pool();
    if (p.first > p.last) {
        std::fprintf(stderr, "peer_ports: no port range outside the kernel's ephemeral range\n");
        return 0;
    }
    int widest = 0;
    for (int offset : offsets) widest = offset > widest ? offset : widest;
    const int size = p.last - widest - p.first + 1;
    if (size <= 0) return 0;
    registry_struct &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.seed = r.seed * 1103515245u + 12345u;
    const int start = static_cast<int>((r.seed >> 8) % static_cast<unsigned>(size));
    std::vector<int> taken;
    for (int step = 0; step < size; ++step) {
        const int port = p.first + (start + step) % size;
        bool all = true;
        for (size_t i = 0; all && i <= offsets.size(); ++i) {
            const int candidate = i == 0 ? port : port + offsets.begin()[i - 1];
            const int fd = lock_port(candidate);
            if (fd >= 0) taken.push_back(fd);
            all = fd >= 0 && unused(candidate);
        }
        if (all) {
            r.fds.insert(r.fds.end(), taken.begin(), taken.end());
            return port;
        }
        for (int fd : taken) ::close(fd);
        taken.clear();
    }
    std::fprintf(stderr, "peer_ports: every port of %d-%d is taken\n", p.first, p.last);
    return 0;
}

// A port reserved for the rest of this process; 0 when none could be had.
inline int reserve() { return reserve_with({}); }

}  // namespace peer_ports
