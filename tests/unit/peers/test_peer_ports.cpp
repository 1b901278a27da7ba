// The port allocator of the tests: ports outside the kernel's ephemeral range, each held by one
// process at a time, the same reservation seen by the C++ tests and by scripts/ports.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "peer_ports.h"

namespace {

// What try_reserve gives for the port in another process (which ends at once).
bool reservable_elsewhere(int port) {
    const pid_t child = fork();
    if (child == 0) _exit(peer_ports::try_reserve(port) ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PeerPorts, HandsOutPortsOutsideTheEphemeralRangeHeldUntilTheProcessEnds) {
    int low = 0, high = 0;
    FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(std::fscanf(range, "%d %d", &low, &high), 2);
    std::fclose(range);

    const int base = peer_ports::reserve_with({10, 20, 50});
    ASSERT_GT(base, 0);
    for (int port : {base, base + 10, base + 20, base + 50}) {
        EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
        EXPECT_FALSE(reservable_elsewhere(port)) << port;
        EXPECT_FALSE(peer_ports::try_reserve(port)) << port;  // not twice in one process either
    }
    // A port that its holder gave up with its end is free again.
    int freed = 0;
    for (int port = peer_ports::pool().first; freed == 0 && port <= peer_ports::pool().last; ++port) {
        if (reservable_elsewhere(port)) freed = port;
    }
    ASSERT_GT(freed, 0);
    EXPECT_TRUE(peer_ports::try_reserve(freed));
    EXPECT_FALSE(reservable_elsewhere(freed));
}

TEST(PeerPorts, ScriptsAndTestsShareTheReservations) {
    const std::string command = std::string("bash -c 'source ") + ZEM_SOURCE_DIR +
                                "/scripts/ports.sh && p=$(free_port) && echo \"$p\" && read -r _'";
    // Standard input of the script stays open while the pipe does; closing it ends the script.
    int to_script[2], from_script[2];
    ASSERT_EQ(pipe(to_script), 0);
    ASSERT_EQ(pipe(from_script), 0);
    const pid_t script = fork();
    if (script == 0) {
        dup2(to_script[0], STDIN_FILENO);
        dup2(from_script[1], STDOUT_FILENO);
        close(to_script[1]);
        close(from_script[0]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_script[0]);
    close(from_script[1]);
    char line[32] = {};
    FILE *out = fdopen(from_script[0], "r");
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    const int port = std::atoi(line);
    EXPECT_GE(port, peer_ports::pool().first);
    EXPECT_LE(port, peer_ports::pool().last);
    EXPECT_FALSE(peer_ports::try_reserve(port)) << "taken by the script";

    close(to_script[1]);
    int status = 0;
    waitpid(script, &status, 0);
    std::fclose(out);
    // The script's holder notices its end within half a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool reserved = false;
    while (!(reserved = peer_ports::try_reserve(port)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(reserved) << "still held after the script ended";
}

}  // namespace
