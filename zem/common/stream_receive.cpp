// One read of the missing part of a frame from a stream socket.
#include "common/stream_receive.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "ki_status.h"
#include "logger.h"

// The caller must pass a *remaining above 0: with nothing left to read, recv returns 0 and the
// call reports KI_DISCONNECT as if the peer had closed.
int stream_receive_part(int socket, uint8_t **position, uint16_t *remaining, int handle, const char *peer,
                        logger_object_struct *logger) {
    // One recv per call and no loop. A short read still returns KI_SUCCESS with *remaining above
    // 0, so the caller must check it before treating the frame as whole.
    const ssize_t n = recv(socket, *position, *remaining, 0);
    if (n > 0) {
        *position += n;
        *remaining = static_cast<uint16_t>(*remaining - n);
        return KI_SUCCESS;
    }
    // An interrupted read is not retried here. The caller tries again on a later pass, as it does
    // when no data has come.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        KI_LOG(logger, DEBUG, "ki_recv would have blocked or was interrupted: [%d] - [%s] for handle [%d]", errno,
               strerror(errno), handle);
        return KI_INCOMPLETE;
    }
    // A return of 0 is the peer's orderly close, and a negative return with any other errno is a
    // read failure. Both end the connection.
    if (n == 0) {
        KI_LOG(logger, EVENT, "ki_recv failed due to connection reset by %s for handle [%d]", peer, handle);
    } else {
        KI_LOG(logger, EVENT, "Error in ki_recv: [%d] - [%s] for handle [%d]", errno, strerror(errno), handle);
    }
    return KI_DISCONNECT;
}
