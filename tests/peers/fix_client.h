// A FIX 4.2 client for the tests: one initiator session of the FIX engine, driven through plain
// functions so that code of any language level can use it. Messages are handled as text with
// '|' between the fields.
#pragma once

#include <cstddef>

struct fix_client_struct;

// Starts the initiator from an engine settings text. logon_fields ("95=6|96=100000|554=secret")
// go into every Logon it sends. Null when the engine refuses the settings. With the engine's
// own keys UseDataDictionary=Y and DataDictionary=<path> (the gateway's config/zem_fix42.xml)
// the client parses and checks what it receives, groups included, by that dictionary. With
// FileStorePath its messages and sequence numbers are kept in files there (the engine's file
// store), else in memory. The session keys NextSenderMsgSeqNum and NextTargetMsgSeqNum, the
// client's own, set its store's numbers before it connects (a client that lost its state).
fix_client_struct *fix_client_start(const char *settings_text, const char *logon_fields);
// Stops the initiator (a Logout first when logged on) and frees the client.
void fix_client_stop(fix_client_struct *client);

bool fix_client_logged_on(fix_client_struct *client);
// Logons completed so far (the engine reconnects on its own after a disconnection).
int fix_client_logons(fix_client_struct *client);
// Sends an application message of msg_type with the body fields "tag=value|tag=value". With a
// data dictionary, a group is given as its count followed by its entries' fields in order
// ("6015=2|6001=...|6001=..."); without one, a repeated tag keeps its last value.
bool fix_client_send(fix_client_struct *client, const char *msg_type, const char *fields);
// Waits up to timeout_ms for a received message of msg_type (administrative ones included) that
// was not taken before; copies it into out. False on time-out. msg_type may name several types
// separated by commas ("8,9"): the first received of any of them is taken.
bool fix_client_wait(fix_client_struct *client, const char *msg_type, char *out, size_t size, int timeout_ms);
