// The packaged FIX engine's settings reader over a file, for the console tool's tests. Compiled
// as C++14 on its own: the engine's headers carry dynamic exception specifications.
#include <quickfix/SessionSettings.h>

#include <cstdio>
#include <exception>
#include <string>

// Sessions that the engine's settings reader finds in the file: their count, with their ids and
// SocketAcceptPort ("<id>|<id>|...;port") in out; -1 with the engine's reason in out.
int vesk_test_fix_settings_sessions(const char *path, char *out, size_t size) {
    try {
        const FIX::SessionSettings settings{std::string(path)};
        const std::set<FIX::SessionID> sessions = settings.getSessions();
        std::string text;
        for (const FIX::SessionID &id : sessions)
            text += id.toString() + "|";
        text += ";" + settings.get().getString("SocketAcceptPort");
        std::snprintf(out, size, "%s", text.c_str());
        return static_cast<int>(sessions.size());
    } catch (const std::exception &error) {
        std::snprintf(out, size, "%s", error.what());
        return -1;
    }
}
