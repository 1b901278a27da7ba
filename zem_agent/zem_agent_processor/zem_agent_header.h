// The text header in front of every body exchanged with the QUELM server: seven decimal fields,
// each followed by "|": transcode, session id, front-end network handle, front-end thread id,
// time, error code and body length. Writer and the two readers (link thread, processing thread).
#pragma once

#include <cstdint>

struct logger_object_struct;
struct message_struct;

constexpr int ZEM_AGENT_HEADER_ADD = 1;
constexpr int ZEM_AGENT_HEADER_REMOVE = 2;
// Header bytes looked at; a longer header does not parse.
constexpr int ZEM_AGENT_HEADER_SCAN_LIMIT = 160;

struct zem_agent_header_fields_struct {
    int16_t transcode;
    int32_t session_id;
    int32_t fe_nw_handle;
    long fe_thread_id;
    long time;
    int16_t error_code;
    uint16_t body_length;
};

// Reads the seven fields from a bounded copy of the first bytes; false when they cannot all be
// read. *consumed: the header's length as received.
bool zem_agent_header_parse(const uint8_t *data, uint16_t length, zem_agent_header_fields_struct *fields,
                            int *consumed);
// The header text of the fields in the writer's form; its length, or -1 when it does not fit.
int zem_agent_header_print(const zem_agent_header_fields_struct &fields, char *text, int size);

// Mode 1: the header in front of the contents (KI_ERROR, message left to the caller, when there is
// no room). Mode 2: the header read into the message and removed with the byte that ends every
// body (KI_ERROR with the message freed when it cannot be read). Other modes: freed, KI_ERROR.
int zem_agent_extract_message(message_struct *message, int mode, logger_object_struct *logger);
// The link thread's reading of a received frame's header: the fields go into the message, the
// header stays. KI_INCOMPLETE when it cannot be read (the message is still delivered).
int zem_agent_nw_handle_extract_message(message_struct *message, int mode, logger_object_struct *logger);
