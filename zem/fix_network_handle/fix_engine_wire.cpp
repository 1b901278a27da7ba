// Framing of incoming FIX bytes, the type of a serialised message, and password blanking.
#include "fix_network_handle/fix_engine_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace FIX {
namespace ext {

namespace {

// The field separator of the FIX tag=value wire format, byte 0x01.
const char SOH = '\001';
// A BeginString longer than this is not FIX.
const size_t MAX_BEGIN_STRING_FIELD = 32;
// "10=nnn<SOH>"
const size_t CHECKSUM_FIELD = 7;
// Leading zeros included.
const size_t MAX_BODY_LENGTH_DIGITS = 9;
// A field separator followed by the BeginString of another message.
const char NEXT_MESSAGE[] = "\0018=FIX";

// Only ASCII '0' to '9'; no locale is consulted.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True while the size bytes of data could still become prefix.
bool mayStartWith(const char *data, size_t size, const char *prefix) {
    // Compares only the bytes already present, so "8" alone, or no bytes at all, still counts as a
    // possible "8=" and leaves the caller waiting for more.
    size_t length = std::strlen(prefix);
    return std::memcmp(data, prefix, size < length ? size : length) == 0;
}

}  // namespace

// Scans an unframed buffer's first message field by field: BeginString, then BodyLength, then the
// CheckSum trailer. Incomplete means more bytes may still make a frame; malformed means they never
// can.
FrameCheck checkFixFrame(const char *data, size_t size, size_t max_body, size_t *frame_size, long *body_length) {
    *frame_size = 0;
    *body_length = -1;
    if (!mayStartWith(data, size, "8=")) return FRAME_MALFORMED;
    const void *soh = size > 2 ? std::memchr(data + 2, SOH, size - 2) : nullptr;
    // Without a separator yet, a buffer past 32 bytes already holds a BeginString too long to be
    // FIX.
    if (!soh) return size > MAX_BEGIN_STRING_FIELD ? FRAME_MALFORMED : FRAME_INCOMPLETE;
    size_t at = static_cast<const char *>(soh) - data + 1;
    // at is one past the BeginString's separator. A separator right after "8=" means an empty
    // BeginString. For "8=FIX.4.4" followed by SOH, at is 10.
    if (at - 1 == 2 || at > MAX_BEGIN_STRING_FIELD) return FRAME_MALFORMED;

    if (!mayStartWith(data + at, size - at, "9=")) return FRAME_MALFORMED;
    if (size - at < 2) return FRAME_INCOMPLETE;
    at += 2;
    unsigned long length = 0;
    size_t digits = 0;
    for (; at < size && isDigit(data[at]); ++at, ++digits) {
        // A tenth digit is refused, so length stays at most 999999999 and cannot overflow.
        if (digits == MAX_BODY_LENGTH_DIGITS) return FRAME_MALFORMED;
        length = length * 10 + static_cast<unsigned long>(data[at] - '0');
    }
    // Checked before the digits end: more digits only make the number larger, so a prefix already
    // above max_body settles the case early.
    if (length > max_body) {
        *body_length = static_cast<long>(length);
        return FRAME_TOO_LONG;
    }
    if (at == size) return FRAME_INCOMPLETE;
    if (digits == 0 || data[at] != SOH) return FRAME_MALFORMED;
    *body_length = static_cast<long>(length);
    // at now points at the first body byte.
    ++at;

    // Continuing the example, "9=5" plus SOH puts the body at 14, so total is 14 + 5 + 7 = 26.
    size_t total = at + length + CHECKSUM_FIELD;
    if (size < total) {
        // A BodyLength garbled upward: a new message beginning inside the declared extent means
        // the declared end can never hold this one's CheckSum.
        if (memmem(data + at - 1, size - (at - 1), NEXT_MESSAGE, sizeof NEXT_MESSAGE - 1) != nullptr)
            return FRAME_MALFORMED;
        // The declared end has not arrived yet and no other message has begun inside the bytes
        // received.
        return FRAME_INCOMPLETE;
    }
    const char *checksum = data + at + length;
    // Only the trailer's form is checked here, not whether its three digits match the bytes.
    if (length == 0 || checksum[-1] != SOH || std::memcmp(checksum, "10=", 3) != 0 || !isDigit(checksum[3]) ||
        !isDigit(checksum[4]) || !isDigit(checksum[5]) || checksum[6] != SOH)
        return FRAME_MALFORMED;
    *frame_size = total;
    return FRAME_COMPLETE;
}

// Finds MsgType only as the third field, directly after BeginString and BodyLength. Any other
// layout gives an empty string.
std::string messageTypeOfText(const std::string &text) {
    std::string::size_type pos = text.find(SOH);
    if (pos == std::string::npos) return std::string();
    pos = text.find(SOH, pos + 1);
    if (pos == std::string::npos || text.compare(pos + 1, 3, "35=") != 0) return std::string();
    std::string::size_type end = text.find(SOH, pos + 4);
    if (end == std::string::npos) return std::string();
    return text.substr(pos + 4, end - pos - 4);
}

// The key starts with a separator, so a field at the very start of text is never found. Only the
// first match counts, and a value with no closing separator runs to the end of text.
bool fieldOfText(const std::string &text, int tag, std::string *value) {
    const std::string key = SOH + std::to_string(tag) + "=";
    const std::string::size_type at = text.find(key);
    if (at == std::string::npos) return false;
    const std::string::size_type start = at + key.size();
    const std::string::size_type end = text.find(SOH, start);
    *value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// Returns where the next "8=" following a separator begins. With none found, it returns the
// earliest offset where such a start may still be cut off. For data ending in SOH followed by '8',
// that is size - 2.
size_t nextFrameStart(const char *data, size_t size, bool *found) {
    for (size_t at = 0; at + 2 < size; ++at) {
        if (data[at] == SOH && data[at + 1] == '8' && data[at + 2] == '=') {
            *found = true;
            return at + 1;
        }
    }
    *found = false;
    if (size >= 1 && data[size - 1] == SOH) return size - 1;
    if (size >= 2 && data[size - 2] == SOH && data[size - 1] == '8') return size - 2;
    return size;
}

// Fails with text unchanged unless it begins with BeginString and a numeric BodyLength and ends
// with a full "10=" trailer after a non-empty body.
bool refreshBodyLengthAndCheckSum(std::string &text) {
    const std::string::size_type begin_end = text.find(SOH);
    if (text.compare(0, 2, "8=") != 0 || begin_end == std::string::npos || text.compare(begin_end + 1, 2, "9=") != 0)
        return false;
    const std::string::size_type length_end = text.find(SOH, begin_end + 3);
    if (length_end == std::string::npos || length_end == begin_end + 3) return false;
    for (std::string::size_type i = begin_end + 3; i < length_end; ++i)
        if (!isDigit(text[i])) return false;
    if (text.size() < length_end + 1 + CHECKSUM_FIELD) return false;
    const std::string::size_type trailer = text.size() - CHECKSUM_FIELD;
    if (trailer <= length_end + 1 || text[trailer - 1] != SOH || text.compare(trailer, 3, "10=") != 0 ||
        text[text.size() - 1] != SOH)
        return false;

    // The new BodyLength counts the bytes after BodyLength's separator up to "10=".
    std::string refreshed = text.substr(0, begin_end + 3) + std::to_string(trailer - length_end - 1);
    refreshed.append(text, length_end, trailer - length_end);
    unsigned sum = 0;
    // The checksum is the byte sum of everything before the trailer, modulo 256. A sum of 1234
    // gives 210, written as "10=210".
    for (char c : refreshed) sum += static_cast<unsigned char>(c);
    char checksum[CHECKSUM_FIELD + 1];
    std::snprintf(checksum, sizeof checksum, "10=%03u%c", sum % 256, SOH);
    refreshed += checksum;
    text.swap(refreshed);
    return true;
}

namespace {
const char *const SECRET_TAGS[] = {"554=", "925="};

// Where the field of tag (with its '=') begins, from pos on; npos when none does.
std::string::size_type fieldAt(const std::string &text, const char *tag, std::string::size_type pos) {
    // Only matches at the start of text or after a separator count, so tag "1554=" is not taken
    // for "554=".
    for (pos = text.find(tag, pos); pos != std::string::npos; pos = text.find(tag, pos + 1))
        if (pos == 0 || text[pos - 1] == SOH) return pos;
    return std::string::npos;
}
}  // namespace

bool carriesSecretFields(const std::string &text) {
    for (const char *tag : SECRET_TAGS)
        if (fieldAt(text, tag, 0) != std::string::npos) return true;
    return false;
}

void blankSecretFields(std::string &text) {
    bool changed = false;
    for (const char *tag : SECRET_TAGS) {
        const size_t tag_length = std::strlen(tag);
        for (std::string::size_type pos = fieldAt(text, tag, 0); pos != std::string::npos;
             pos = fieldAt(text, tag, pos + 1)) {
            std::string::size_type end = text.find(SOH, pos + tag_length);
            if (end == std::string::npos) end = text.size();
            // Each value is replaced by spaces of the same length, so BodyLength keeps its value
            // and only the CheckSum changes.
            for (std::string::size_type i = pos + tag_length; i < end; ++i) {
                changed = changed || text[i] != ' ';
                text[i] = ' ';
            }
        }
    }
    if (changed) refreshBodyLengthAndCheckSum(text);
}

long long monotonicMs() {
    // CLOCK_MONOTONIC does not move with changes to the wall clock, so differences between two
    // readings give elapsed time for timeouts.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string peerText(int fd) {
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr)
        return "unknown peer";
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

bool setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // Only O_NONBLOCK changes; the descriptor's other status flags are written back as they were
    // read.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace ext
}  // namespace FIX
