// Talking to a gateway's console ports: the version check, the user list, the event stream and
// the restart and terminate requests. Every operation opens its own connection and closes it
// before it returns.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "reason_codes_description.h"
#include "vesk_globals.h"
#include "vesk_helper.h"
#include "vesk_linux.h"

namespace vesk {

namespace {

// After the listing requests: the console reads what arrived after this wait.
constexpr int LISTING_FIRST_WAIT_MS = 2000;
// The listing has ended once nothing arrives for this long, after the user list's end frame.
constexpr int LISTING_SILENCE_MS = 50;
// Longest wait for the user list's end frame, from the requests on.
constexpr int LISTING_END_LIMIT_MS = 5000;
// The event view ends after this much silence.
constexpr int EVENT_SILENCE_MS = 2000;
// Longest wait for a gateway to close its connection after a restart or terminate request.
constexpr int CLOSE_WAIT_MS = 5000;

// Used only in log text; Connect always targets the loopback address.
constexpr const char *LOCAL_ADDRESS = "127.0.0.1";

// Any status other than 0 to 3 gives an empty string, so the listing line ends right after the
// dots.
const char *logon_status_text(uint16_t status) {
    switch (status) {
        case 0:
            return "Logged Off.";
        case 1:
            return "Logoff in progress.";
        case 2:
            return "Logged on.";
        case 3:
            return "Logon in progress.";
        default:
            return "";
    }
}

// "<what> request for <market> sent." where the market is named, else "<what> request sent.":
// CM, FO and CD always, IPO and SLBM in the long layout only.
std::string request_sent_text(const char *what, int market_type, bool long_layout) {
    // For example, FO in the short layout gives "Box information request for FO sent.", while IPO
    // in the short layout gives "Box information request sent."
    const bool named = market_type == CM || market_type == FO || market_type == CD ||
                       (long_layout && (market_type == IPO || market_type == SLBM));
    if (!named)
        return Format("%s request sent.", what);
    return Format("%s request for %s sent.", what, market_name_by_type(market_type).data());
}

// Measured on the monotonic clock and truncated to whole milliseconds, so changes to the wall
// clock do not move the deadlines.
int elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

}  // namespace

// Only a BOX_VERSION_INFORMATION frame yields a version; on false, *box_version is left as it was.
bool VersionFrameBoxVersion(const uint8_t *frame, int *box_version) {
    if (FrameU16(frame, CONSOLE_FRAME_TRANSCODE_OFFSET) != BOX_VERSION_INFORMATION)
        return false;
    *box_version = FrameI32(frame, CONSOLE_VERSION_BOX_VERSION_OFFSET);
    return true;
}

// Turns one listing frame into display text. A box frame gives its status line, and each user
// frame gives a numbered line, with *users counting across calls. The end frame only sets
// *end_seen, and any other frame gives an empty string.
std::string UserListFrameText(const uint8_t *frame, bool long_layout, int *users, bool *end_seen) {
    const console_layout_struct &layout = long_layout ? CONSOLE_LONG_LAYOUT : CONSOLE_SHORT_LAYOUT;
    const uint16_t length = FrameU16(frame, CONSOLE_FRAME_LENGTH_OFFSET);
    // A frame whose length field is too short to hold a transcode is treated as transcode 0, so it
    // prints nothing.
    const uint16_t transcode =
        length >= CONSOLE_FRAME_TRANSCODE_END ? FrameU16(frame, CONSOLE_FRAME_TRANSCODE_OFFSET) : 0;
    if (transcode == BOX_INFORMATION_DATA) {
        return Format("\n*** Box %d...%s ***\n", FrameU16(frame, CONSOLE_BOX_DATA_BOX_ID_OFFSET),
                      logon_status_text(FrameU16(frame, CONSOLE_BOX_DATA_STATUS_OFFSET)));
    }
    if (transcode == USER_INFORMATION_DATA) {
        ++*users;
        // The user id is read as a 4-byte signed field in the long layout and as an unsigned
        // 2-byte field otherwise.
        const int user_id =
            long_layout ? FrameI32(frame, layout.user_data_user_id) : FrameU16(frame, layout.user_data_user_id);
        return Format("\n%d. %d.....%s\n", *users, user_id,
                      logon_status_text(FrameU16(frame, layout.user_data_logon_status)));
    }
    if (transcode == USER_INFORMATION_RESPONSE)
        *end_seen = true;
    return std::string();
}

// Returns false, leaving *line untouched, for any frame that is not a log message. Otherwise it
// builds one tab-separated line: user, local time, reason text and extra info.
bool EventFrameText(const uint8_t *frame, bool long_layout, std::string *line) {
    if (FrameU16(frame, CONSOLE_FRAME_TRANSCODE_OFFSET) != VESK_LOG_MESSAGE)
        return false;
    const console_layout_struct &layout = long_layout ? CONSOLE_LONG_LAYOUT : CONSOLE_SHORT_LAYOUT;
    std::string user;
    if (long_layout) {
        const int32_t id = FrameI32(frame, layout.event_user_id);
        // An id of 0 shows as "NEW" and -1 leaves the user column empty; for example, 1234 shows
        // as "1234".
        user = id == 0 ? "NEW" : id == -1 ? "" : Format("%ld", static_cast<long>(id));
    } else {
        const int16_t id = FrameI16(frame, layout.event_user_id);
        user = id == 0 ? "NEW" : id == -1 ? "" : Format("%d", id);
    }
    const time_t when = FrameI32(frame, CONSOLE_FRAME_TIME_OFFSET);
    tm local{};
    localtime_r(&when, &local);
    char time_text[1024];
    // If the date does not fit, strftime returns 0 and the time column is left empty.
    const size_t time_length = std::strftime(time_text, sizeof time_text, "%A, %B %d, %Y, %H:%M:%S", &local);
    // Copied into a std::string at once, because an unknown code's text lives in a static buffer
    // that the next lookup overwrites.
    const std::string reason = get_reason_code_description(FrameU16(frame, layout.event_reason_code));
    const int32_t extra = FrameI32(frame, layout.event_extra_info);
    *line = Format("%s\t%s\t%s\t%s\n", user.c_str(), std::string(time_text, time_length).c_str(), reason.c_str(),
                   extra == -1 ? "" : Format("%d", extra).c_str());
    return true;
}

// First sets the market's user id width flag from the box version with its last two digits
// dropped, and logs it, whatever the result. Then it returns 1 only when the last two digits match
// the required version and the level is at least the required level. Example: box 50412 against
// required 50312 gives FO level 504, so the flag is 1; 12 equals 12 and 504 is at least 503, so it
// returns 1. Against required 50311 it returns 0.
int CVESKLinux::compatible(int box_version, int required_version, int type) {
    constexpr const char *FUNCTION = "CVESKLinux::compatible";
    const int level = box_version / 100;
    const auto flag = [&](int &target, int value, const char *text) {
        target = value;
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", text);
    };
    switch (type) {
        case FO:
            if (level >= 400 && level <= 408) {
                flag(FO_USERID_INCREASE_FLAG, 0, "Non FIX Phase. FO_USERID_INCREASE_FLAG = FALSE");
            } else if (level >= 409 && level <= 499) {
                flag(FO_USERID_INCREASE_FLAG, 1, "Non FIX Phase. FO_USERID_INCREASE_FLAG = TRUE");
            } else if (level >= 500 && level <= 503) {
                flag(FO_USERID_INCREASE_FLAG, 0, "FIX Phase. FO_USERID_INCREASE_FLAG = FALSE");
            } else if (level >= 504 && level <= 599) {
                flag(FO_USERID_INCREASE_FLAG, 1, "FIX Phase. FO_USERID_INCREASE_FLAG = TRUE");
            } else {
                // FO levels below 400 or above 599 also get the 4-byte width.
                flag(FO_USERID_INCREASE_FLAG, 1, "FO_USERID_INCREASE_FLAG = TRUE");
            }
            break;
        case IPO:
            // IPO, CD and SLBM each split at a single level; for example, CD level 701 gives 0 and
            // level 702 gives 1.
            if (level <= 311) {
                flag(IPO_USERID_INCREASE_FLAG, 0, "IPO_USERID_INCREASE_FLAG = FALSE");
            } else {
                flag(IPO_USERID_INCREASE_FLAG, 1, "IPO_USERID_INCREASE_FLAG = TRUE");
            }
            break;
        case CD:
            if (level <= 701) {
                flag(CD_USERID_INCREASE_FLAG, 0, "CD_USERID_INCREASE_FLAG = FALSE");
            } else {
                flag(CD_USERID_INCREASE_FLAG, 1, "CD_USERID_INCREASE_FLAG = TRUE");
            }
            break;
        case SLBM:
            if (level <= 309) {
                flag(SLBM_USERID_INCREASE_FLAG, 0, "SLBM_USERID_INCREASE_FLAG = FALSE");
            } else {
                flag(SLBM_USERID_INCREASE_FLAG, 1, "SLBM_USERID_INCREASE_FLAG = TRUE");
            }
            break;
        default:
            break;
    }
    return box_version % 100 == required_version % 100 && box_version / 100 >= required_version / 100 ? 1 : 0;
}

// Returns the box version and marks the type checked when the version is compatible. It returns
// VESK_ERROR on a socket failure, a receive failure, a timeout or an invalid type. An incompatible
// version prints an error and ends the whole process.
int CVESKLinux::GetZEMVersion(int port, int type) {
    constexpr const char *FUNCTION = "CVESKLinux::GetZEMVersion";
    LocalConnection connection;
    if (!connection.Create())
        return VESK_ERROR;
    if (!connection.Connect(port)) {
        VESK_LOG(logger, LogError, FUNCTION, "Unable to connect. Error [%d] - %s", errno,
                 std::strerror(errno));
        return VESK_ERROR;
    }
    CVESKHelper helper(logger);
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    const auto start = std::chrono::steady_clock::now();
    int box_version = 0;
    for (;;) {
        // Frames before the version are skipped; the version must come within VERSION_WAIT_MS.
        const int left = VERSION_WAIT_MS - elapsed_ms(start);
        // Waiting only for the time left bounds the whole search, not each frame, by
        // VERSION_WAIT_MS.
        if (left <= 0 || connection.WaitReadable(left) <= 0) {
            VESK_LOG(logger, LogEvent, FUNCTION, "No version information received within %d seconds.",
                     VERSION_WAIT_MS / 1000);
            return VESK_ERROR;
        }
        std::memset(buffer, 0, sizeof buffer);
        if (helper.ReceivePacket(connection.fd(), buffer, RECEIVE_BUFFER_SIZE) != 0)
            return VESK_ERROR;
        if (VersionFrameBoxVersion(buffer, &box_version))
            break;
    }
    VESK_LOG(logger, LogEvent, FUNCTION, "Received market version is %d", box_version);
    // The type must be valid before it indexes REQUIRED_VERSION_BY_TYPE and version_check_state.
    if (!valid_market_type(type))
        return VESK_ERROR;
    if (compatible(box_version, REQUIRED_VERSION_BY_TYPE[static_cast<size_t>(type)], type) == 1) {
        // version_check_state is indexed from 0 while market types start at 1.
        version_check_state[type - 1] = VERSION_CHECKED;
        return box_version;
    }
    const std::string text = Format("%s. Version %d is invalid for market %s", "ZEM Setup Error.",
                                    box_version, market_name_by_type(type).data());
    VESK_LOG(logger, LogActivity, FUNCTION, "%s", text.c_str());
    std::printf("%s", text.c_str());
    std::fflush(stdout);
    // Exits with VESK_ERROR instead of returning to the menu.
    std::exit(VESK_ERROR);
}

// The result of the check is ignored. A failed check leaves the state unchanged, so the next use
// connects to the realtime port and tries again, while the caller carries on.
void CVESKLinux::CheckBeforeUse(int type) {
    if (valid_market_type(type) && version_check_state[type - 1] != VERSION_CHECKED) {
        GetZEMVersion(realtime_port[type - 1], type);
    }
}

void CVESKLinux::ShowActiveUsers(int port, int type) {
    constexpr const char *FUNCTION = "CVESKLinux::ShowActiveUsers";
    if (!valid_market_type(type))
        return;
    // Must run before UsesLongLayout, because the version check sets the user id width flag that
    // it reads.
    CheckBeforeUse(type);
    LocalConnection connection;
    if (!connection.Create())
        return;
    VESK_LOG(logger, LogActivity, FUNCTION, "Establishing connection to %s:%d", LOCAL_ADDRESS, port);
    if (!connection.Connect(port)) {
        VESK_LOG(logger, LogError, FUNCTION, "Cannot connect...%d. %s", errno, std::strerror(errno));
        return;
    }
    const bool long_layout = UsesLongLayout(type);
    CVESKHelper helper(logger);
    const struct {
        uint16_t transcode;
        const char *what;
    } requests[] = {{BOX_INFORMATION_REQUEST, "Box information"},
                    {USER_INFORMATION_REQUEST, "User information"}};
    // Sends the box request and then the user request; if either send fails, the view ends before
    // anything is listed.
    for (const auto &request : requests) {
        if (!connection.Send(helper.BuildRequest(request.transcode, long_layout))) {
            VESK_LOG(logger, LogActivity, FUNCTION, "Error in sending to server. Error...%d - %s", errno,
                     std::strerror(errno));
            return;
        }
        VESK_LOG(logger, LogActivity, FUNCTION, "%s",
                 request_sent_text(request.what, type, long_layout).c_str());
    }
    const auto requested = std::chrono::steady_clock::now();
    // The gateway answers the two requests on successive passes; the list ends on a short silence
    // only once the user list's end frame is in, or the limit for it has passed.
    std::fflush(stdout);
    // A sleep cut short by a signal resumes with the time it has left, so the full first wait
    // passes.
    struct timespec pause = {LISTING_FIRST_WAIT_MS / 1000, (LISTING_FIRST_WAIT_MS % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    std::printf("\n*** Users list ***\n");
    int users = 0;
    bool end_seen = false;
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    for (;;) {
        const int until_limit = LISTING_END_LIMIT_MS - elapsed_ms(requested);
        // Before the end frame it waits for the rest of the limit, for example 3000 ms when 2000
        // ms have passed. After the end frame, or within 50 ms of the limit, it waits 50 ms. So
        // the list closes on a short silence.
        const int wait = !end_seen && until_limit > LISTING_SILENCE_MS ? until_limit : LISTING_SILENCE_MS;
        if (connection.WaitReadable(wait) <= 0)
            break;
        std::memset(buffer, 0, sizeof buffer);
        // A receive failure ends the listing the same way a silence does.
        if (helper.ReceivePacket(connection.fd(), buffer, RECEIVE_BUFFER_SIZE) != 0)
            break;
        std::printf("%s", UserListFrameText(buffer, long_layout, &users, &end_seen).c_str());
        std::fflush(stdout);
    }
    std::fflush(stdout);
}

// Prints each log event as it arrives and skips every other frame. It stops after two seconds with
// nothing received or when a receive fails.
void CVESKLinux::ShowZEMLogs(int port, int type) {
    constexpr const char *FUNCTION = "CVESKLinux::ShowZEMLogs";
    if (!valid_market_type(type))
        return;
    CheckBeforeUse(type);
    LocalConnection connection;
    if (!connection.Create())
        return;
    VESK_LOG(logger, LogActivity, FUNCTION, "Establishing connection to %s:%d", LOCAL_ADDRESS, port);
    if (!connection.Connect(port)) {
        VESK_LOG(logger, LogError, FUNCTION, "Cannot connect...%d. %s", errno, std::strerror(errno));
        return;
    }
    const bool long_layout = UsesLongLayout(type);
    CVESKHelper helper(logger);
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    for (;;) {
        if (connection.WaitReadable(EVENT_SILENCE_MS) <= 0) {
            VESK_LOG(logger, LogActivity, FUNCTION, "select() call timed out ");
            break;
        }
        std::memset(buffer, 0, sizeof buffer);
        if (helper.ReceivePacket(connection.fd(), buffer, RECEIVE_BUFFER_SIZE) != 0)
            break;
        std::string line;
        if (!EventFrameText(buffer, long_layout, &line))
            continue;
        std::printf("%s", line.c_str());
        std::fflush(stdout);
    }
}

// Sends a restart or terminate request to the gateway on port and then waits for it to close the
// connection. Any other transcode is logged and nothing is sent. Every outcome is only logged.
void kill_zem_exe(int type, uint16_t port, uint16_t transcode, CLoggerObject *logger) {
    constexpr const char *FUNCTION = "kill_zem_exe";
    const char *name = market_name_by_type(type).data();
    if (transcode == ZEM_APPLICATION_RESTART_TRANSCODE) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Sending ZEM_APPLICATION_RESTART_TRANSCODE to ZEM %s", name);
    } else if (transcode == ZEM_APPLICATION_TERMINATE_TRANSCODE) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Sending ZEM_APPLICATION_TERMINATE_TRANSCODE to ZEM %s",
                 name);
    } else {
        VESK_LOG(logger, LogActivity, FUNCTION, "Unknown transcode received to send to ZEM %s", name);
        return;
    }
    if (!valid_market_type(type))
        return;
    // Without the main object no version check runs, and the layout comes from whatever width
    // flags are already set.
    if (cVESKLinux != nullptr)
        cVESKLinux->CheckBeforeUse(type);

    LocalConnection connection;
    if (!connection.Create())
        return;
    VESK_LOG(logger, LogActivity, FUNCTION, "Establishing connection to %s:%d", LOCAL_ADDRESS, port);
    if (!connection.Connect(port)) {
        VESK_LOG(logger, LogError, FUNCTION, "Can not connect. Error [%d] - %s", errno, std::strerror(errno));
        return;
    }
    const bool long_layout = UsesLongLayout(type);
    CVESKHelper helper(logger);
    if (!connection.Send(helper.BuildRequest(transcode, long_layout))) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Error in sending to server. Error...%d - %s", errno,
                 std::strerror(errno));
        return;
    }
    if (long_layout) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Request to kill %s zem sent.", name);
    } else {
        VESK_LOG(logger, LogActivity, FUNCTION, "Request to kill zem sent.");
    }
    // The gateway takes the connection on its next pass, checks who is calling and then ends;
    // the connection stays open until it has.
    if (connection.DrainUntilClosed(CLOSE_WAIT_MS)) {
        VESK_LOG(logger, LogActivity, FUNCTION, "ZEM %s closed the connection.", name);
    } else {
        VESK_LOG(logger, LogActivity, FUNCTION, "ZEM %s did not close the connection within %d seconds.",
                 name, CLOSE_WAIT_MS / 1000);
    }
}

}  // namespace vesk
