// The close lines' account of what a peer had not acknowledged when its connection closed.
#pragma once

#include <string>

#include "ki_portable.h"

// "[N] bytes the client had not acknowledged, left to the system: ...", by how the close ended;
// peer names the other end ("client", "host").
inline std::string close_untaken_text(const ki_close_result_struct &result, const char *peer) {
    const std::string bytes = "[" + std::to_string(result.untaken) + "] bytes ";
    if (result.failed) return bytes + "not acknowledged by the " + peer + " when the connection failed";
    return bytes + "the " + peer + " had not acknowledged, left to the system: delivered if the " + peer +
           " only reads, lost if it sends";
}
