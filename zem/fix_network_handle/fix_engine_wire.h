// FIX messages as the acceptor meets them on the wire, before the engine parses them: framing
// with a bound on the declared length, the message type of a serialised message, and the
// blanking of passwords in the copies that are logged or stored; and the small socket helpers
// the acceptor and the status server share.
#pragma once

#include <cstddef>
#include <string>

namespace FIX {
namespace ext {

// Largest BodyLength the acceptor takes; the dialect's messages are far smaller.
const size_t MAX_FIX_BODY_LENGTH = 64 * 1024;

enum FrameCheck {
    FRAME_INCOMPLETE = 0,  // a valid beginning; more bytes are needed
    FRAME_COMPLETE = 1,    // one whole message of *frame_size bytes starts the data
    FRAME_TOO_LONG = 2,    // BodyLength (in *body_length when it could be read) beyond max_body
    FRAME_MALFORMED = 3,   // not "8=...<SOH>9=<digits><SOH>...<SOH>10=nnn<SOH>"
};

// Checks the message at the start of data: BeginString first, BodyLength second, and the
// CheckSum field exactly where BodyLength puts it; a message whose declared extent already holds
// the start of another ("<SOH>8=FIX") is malformed, not incomplete. Checksum value and fields are
// left to the engine.
FrameCheck checkFixFrame(const char *data, size_t size, size_t max_body, size_t *frame_size, long *body_length);

// The MsgType of a serialised message (its third field, "35=..."), or empty.
std::string messageTypeOfText(const std::string &text);

// The value of the first field with tag in a serialised message; false when it has none.
bool fieldOfText(const std::string &text, int tag, std::string *value);

// Where the next message may begin in data that does not start with one: just past the next
// field separator that "8=" follows (*found true), or, when there is none, the length of data
// less a tail that may still become one ("<SOH>" or "<SOH>8"; *found false).
size_t nextFrameStart(const char *data, size_t size, bool *found);

// Sets BodyLength and CheckSum of a whole serialised message to what its bytes now are; false,
// and text unchanged, when text is not "8=...<SOH>9=<digits><SOH>...<SOH>10=nnn<SOH>".
bool refreshBodyLengthAndCheckSum(std::string &text);

// Whether text carries a Password (554) or NewPassword (925) field.
bool carriesSecretFields(const std::string &text);
// Overwrites the values of Password (554) and NewPassword (925) with blanks of the same length;
// a whole message that changed gets its CheckSum recomputed, so that the engine can read it back.
void blankSecretFields(std::string &text);

// Milliseconds of the monotonic clock.
long long monotonicMs();
// "address:port" of a connected socket's peer, for log lines.
std::string peerText(int fd);
// Sets or clears O_NONBLOCK; false on failure.
bool setNonBlocking(int fd, bool on);

}  // namespace ext
}  // namespace FIX
