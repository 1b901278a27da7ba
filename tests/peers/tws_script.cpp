// Script parsing and the step-by-step run of one trader workstation.
#include "tws_script.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "ki_status.h"
#include "peer_messages.h"
#include "peer_net.h"

namespace {

// Accepts only a whole decimal number within [low, high]: empty text, trailing characters,
// overflow (errno set by strtol) or a value out of range return false and leave *out unchanged.
bool parse_long(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

// "100.25" to 10025.
bool parse_price(const char *text, int32_t *out) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // The test !(v >= 0) refuses negatives and NaN; the upper bound keeps the value times 100
    // (2147483600 at most) within int32_t. llround rounds halves away from zero, so "100.125"
    // gives 10012.5 and then 10013.
    if (end == text || *end != 0 || !(v >= 0) || v > 21474836.0) return false;
    *out = static_cast<int32_t>(std::llround(v * 100.0));
    return true;
}

bool parse_expect(const char *word, int16_t *out) {
    long v = 0;
    // The word must begin with expect= and the rest must be a number that fits int16_t, so
    // "expect=-1" gives -1, while "expect=" alone or "expect=40000" is refused.
    if (std::strncmp(word, "expect=", 7) != 0 || !parse_long(word + 7, -32768, 32767, &v)) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

// Holds the state of one script run. next_reference numbers the order requests, and message is the
// one buffer that every request is built in before it is sent.
struct script_run_struct {
    const tws_client_config_struct *config;
    tws_session_struct *session;
    tws_script_result_struct *result;
    uint32_t next_reference;
    // Indexed by the script's order number, which starts at 1. A slot stays 0.0 until that order's
    // entry is confirmed, and the modify and cancel steps rely on that zero.
    double order_numbers[TWS_MAX_STEPS + 1];  // by order number in the script
    uint8_t message[PEER_MAX_FRAME];
};

void fail(script_run_struct *run, const char *format, const char *detail, int value) {
    // errors counts every failure, but the post-increment tests the count from before this call,
    // so only the first failure writes first_error and later ones just add to the count.
    if (run->result->errors++ != 0) return;
    std::snprintf(run->result->first_error, sizeof run->result->first_error, format, detail, value);
}

// Waits until an invitation allows one more frame.
bool wait_credit(script_run_struct *run) {
    tws_session_struct *s = run->session;
    const int64_t deadline = peer_now_ms() + run->config->timeout_ms;
    // The loop ends only when s->credit becomes positive or at the deadline. Each frame received
    // meanwhile is used up here: trade confirmations are counted and every other frame is dropped.
    while (s->credit <= 0) {
        const uint8_t *m = nullptr;
        int length = 0;
        const int64_t left = deadline - peer_now_ms();
        if (left <= 0 || tws_session_wait(s, &m, &length, static_cast<int>(left)) != KI_SUCCESS) {
            fail(run, "no invitation to send the %s step (%d)", "next", 0);
            return false;
        }
        if (get_be16(m + s->market->transcode_offset) == TC_TRADE_CONFIRMATION) ++run->result->trades;
    }
    return true;
}

// Sends one request and waits for the answer with one of the two transcodes (and the reference,
// for orders). Returns the answer's error code through *error, false on a time-out or close.
bool exchange(script_run_struct *run, int length, const char *what, uint16_t want, uint16_t reject,
              bool match_reference, uint32_t reference, const uint8_t **answer, int16_t *error) {
    tws_session_struct *s = run->session;
    const peer_market_struct *m = s->market;
    // Sending also needs the credit, so a request waits for an invitation before it goes out,
    // under the same time-out that later applies to its answer.
    if (!wait_credit(run)) return false;
    if (tws_session_send(s, run->message, length, false, run->config->timeout_ms) != KI_SUCCESS) {
        fail(run, "%s could not be sent (%d)", what, 0);
        return false;
    }
    const int64_t deadline = peer_now_ms() + run->config->timeout_ms;
    for (;;) {
        const uint8_t *msg = nullptr;
        int msg_length = 0;
        const int64_t left = deadline - peer_now_ms();
        // A deadline already reached counts as a time-out without calling wait, so a negative time
        // is never passed on.
        const int rc = left <= 0 ? KI_WAIT_TIME_OUT : tws_session_wait(s, &msg, &msg_length, static_cast<int>(left));
        if (rc != KI_SUCCESS) {
            fail(run, rc == KI_DISCONNECT ? "connection closed waiting for the answer to %s (%d)"
                                          : "no answer to %s within the time-out (%d ms)",
                 what, run->config->timeout_ms);
            return false;
        }
        const uint16_t transcode = get_be16(msg + m->transcode_offset);
        if (transcode == TC_TRADE_CONFIRMATION) ++run->result->trades;
        // Frames with other transcodes, such as trade confirmations or invitations, are dropped
        // while the answer is awaited. The sign-on and system information steps pass the same
        // transcode as want and reject.
        if (transcode != want && transcode != reject) continue;
        // The length check comes before the reference is read, so a short frame is never read past
        // its end. Answers to other references are skipped.
        if (match_reference && (msg_length < m->order_length || peer_order_reference(m, msg) != reference)) continue;
        *answer = msg;
        *error = int16_t(get_be16(msg + m->error_offset));
        return true;
    }
}

bool check_error(script_run_struct *run, const char *what, int16_t error, int16_t expected) {
    // Passes only on an exact match, so a step without expect= needs error 0, and a step with
    // expect=5 fails on an answer with error 0.
    if (error == expected) return true;
    fail(run, "%s answered with error %d", what, error);
    return false;
}

bool run_step(script_run_struct *run, const tws_step_struct &step, int order_index) {
    tws_session_struct *s = run->session;
    const peer_market_struct *m = s->market;
    const tws_client_config_struct *c = run->config;
    const uint8_t *answer = nullptr;
    int16_t error = 0;
    switch (step.kind) {
        // A password given on the step line overrides the configured one.
        case TWS_STEP_SIGNON: {
            const int n = peer_build_signon(m, run->message, s->user_id, step.password[0] ? step.password : c->password,
                                            c->broker_id, c->version);
            return exchange(run, n, "the sign-on", TC_USER_SIGNON_RESPONSE, TC_USER_SIGNON_RESPONSE, false, 0, &answer,
                            &error) &&
                   check_error(run, "the sign-on", error, step.expect_error);
        }
        case TWS_STEP_SYSTEM_INFORMATION: {
            const int n = peer_build_system_information(m, run->message, s->user_id);
            if (!exchange(run, n, "the system information request", TC_SYSTEM_INFORMATION_OUT,
                          TC_SYSTEM_INFORMATION_OUT, false, 0, &answer, &error) ||
                !check_error(run, "the system information request", error, step.expect_error)) {
                return false;
            }
            // Kept only from a successful answer, and read from a fixed offset in that answer.
            run->result->login_count = int32_t(get_be32(answer + m->login_count_offset));
            return true;
        }
        case TWS_STEP_ORDER:
        case TWS_STEP_MODIFY:
        case TWS_STEP_CANCEL: {
            static constexpr struct {
                uint16_t request, answer, reject;
                const char *what;
            } kinds[] = {{TC_ORDER_ENTRY_IN, TC_ORDER_CONFIRMATION_OUT, 2231, "the order entry"},
                         {TC_ORDER_MOD_IN, TC_ORDER_MOD_CONFIRMATION_OUT, 2042, "the modification"},
                         {TC_ORDER_CANCEL_IN, TC_ORDER_CANCEL_CONFIRMATION_OUT, 2072, "the cancellation"}};
            // Picks the table row by the step kind's distance from TWS_STEP_ORDER, so order,
            // modify and cancel must follow one another in that order.
            const auto &k = kinds[step.kind - TWS_STEP_ORDER];
            peer_order_struct order{};
            order.transcode = k.request;
            order.user_id = s->user_id;
            // Every order request takes a new reference, starting at 1 in each run, whether or not
            // it is later refused. The answer is matched by this reference.
            order.reference = run->next_reference++;
            // A new entry carries order number 0. A modification or cancellation takes the number
            // that the confirmation of its script order stored.
            order.order_number = step.kind == TWS_STEP_ORDER ? 0.0 : run->order_numbers[step.order];
            order.buy_sell = step.buy_sell ? step.buy_sell : 1;
            order.volume = step.volume;
            order.price = step.price;
            order.security_id = 35001;
            order.symbol = step.symbol[0] ? step.symbol : "ACMEIDX";
            order.broker_id = c->broker_id;
            order.branch_id = c->branch_id;
            // The slot is still zero when that order was refused as expected or was never
            // confirmed, so the step fails before anything is sent.
            if (step.kind != TWS_STEP_ORDER && order.order_number == 0.0) {
                fail(run, "%s names order %d, which has no order number", k.what, step.order);
                return false;
            }
            const int n = peer_build_order(m, run->message, &order);
            if (!exchange(run, n, k.what, k.answer, k.reject, true, order.reference, &answer, &error) ||
                !check_error(run, k.what, error, step.expect_error)) {
                return false;
            }
            // An expected refusal comes as the refusal, an acceptance as the confirmation.
            const uint16_t got = get_be16(answer + m->transcode_offset);
            // The error code alone does not decide. For example, with "cancel 1 expect=5", the
            // answer must carry error 5 and also come as the refusal transcode, and a confirmation
            // with error 5 fails.
            if (got != (step.expect_error != 0 ? k.reject : k.answer)) {
                fail(run, "%s answered with transcode %d", k.what, got);
                return false;
            }
            // An expected refusal records nothing: no order number is stored, so a later step
            // naming this order fails.
            if (step.expect_error != 0) return true;
            if (step.kind == TWS_STEP_ORDER) {
                // order_index is this step's own order number, set by the parser, so the slot
                // matches what later modify and cancel lines name.
                run->order_numbers[order_index] = peer_order_number(m, answer);
                ++run->result->orders_confirmed;
            } else if (step.kind == TWS_STEP_MODIFY) {
                ++run->result->modifications;
            } else {
                ++run->result->cancellations;
            }
            return true;
        }
        case TWS_STEP_LOGOFF: {
            const int n = peer_build_logoff(m, run->message, s->user_id);
            if (!wait_credit(run) || tws_session_send(s, run->message, n, false, c->timeout_ms) != KI_SUCCESS) {
                fail(run, "%s could not be sent (%d)", "the logoff", 0);
                return false;
            }
            // The gateway answers a logoff by closing the connection.
            const uint8_t *msg = nullptr;
            int length = 0;
            int rc = KI_SUCCESS;
            const int64_t deadline = peer_now_ms() + c->timeout_ms;
            // Frames that arrive after the logoff are dropped until wait stops succeeding. Only a
            // close counts as success; a time-out fails the step.
            while (rc == KI_SUCCESS) {
                const int64_t left = deadline - peer_now_ms();
                rc = left <= 0 ? KI_WAIT_TIME_OUT : tws_session_wait(s, &msg, &length, static_cast<int>(left));
            }
            if (rc != KI_DISCONNECT) {
                fail(run, "%s was not followed by the close of the connection (%d ms)", "the logoff", c->timeout_ms);
                return false;
            }
            run->result->closed_by_gateway = true;
            return true;
        }
        case TWS_STEP_WAIT: {
            // Every earlier step has its answer: the line tells a watcher the workstation now idles.
            if (s->transcript) {
                std::fprintf(s->transcript, "user %d wait %d ms\n", s->user_id, step.wait_ms);
                std::fflush(s->transcript);
            }
            const int64_t deadline = peer_now_ms() + step.wait_ms;
            for (;;) {
                const int64_t left = deadline - peer_now_ms();
                // The step runs for the whole wait_ms unless the connection closes first. With 0
                // it returns at once, after the transcript line has been written.
                if (left <= 0) return true;
                const uint8_t *msg = nullptr;
                int length = 0;
                const int rc = tws_session_wait(s, &msg, &length, static_cast<int>(left));
                // A close during a wait is not a failure: the run is marked closed_by_gateway and
                // the step still counts as done.
                if (rc == KI_DISCONNECT) {
                    run->result->closed_by_gateway = true;
                    return true;
                }
                // Any other non-success code, such as a time-out, just loops back to check the
                // deadline.
                if (rc == KI_SUCCESS && get_be16(msg + m->transcode_offset) == TC_TRADE_CONFIRMATION) {
                    ++run->result->trades;
                }
            }
        }
        case TWS_STEP_AWAIT: {
            // As with wait, the line tells a watcher that every earlier step has its answer.
            if (s->transcript) {
                std::fprintf(s->transcript, "user %d await %u\n", s->user_id, unsigned{step.await_transcode});
                std::fflush(s->transcript);
            }
            // Unlike wait, await is bounded by the configured time-out, and a close fails the
            // step.
            const int64_t deadline = peer_now_ms() + c->timeout_ms;
            for (;;) {
                const uint8_t *msg = nullptr;
                int length = 0;
                const int64_t left = deadline - peer_now_ms();
                const int rc = left <= 0 ? KI_WAIT_TIME_OUT : tws_session_wait(s, &msg, &length, static_cast<int>(left));
                if (rc != KI_SUCCESS) {
                    fail(run, rc == KI_DISCONNECT ? "connection closed awaiting %s %d" : "no %s %d within the time-out",
                         "message of transcode", step.await_transcode);
                    return false;
                }
                const uint16_t transcode = get_be16(msg + m->transcode_offset);
                if (transcode == TC_TRADE_CONFIRMATION) ++run->result->trades;
                if (transcode == step.await_transcode) return true;
            }
        }
        // An unknown step kind fails the run.
        default:
            return false;
    }
}

}  // namespace

// Each step is parsed in full before it is stored. On a bad line, KI_ERROR is returned with a
// message, and *count holds the steps stored up to that line.
int tws_script_parse(const char *text, tws_step_struct *steps, int capacity, int *count, char *error, int error_size) {
    *count = 0;
    int orders = 0;
    int line_number = 0;
    const char *p = text;
    while (*p) {
        const char *eol = std::strchr(p, '\n');
        const size_t n = eol ? size_t(eol - p) : std::strlen(p);
        char line[256];
        // The line is copied into a local buffer so strtok_r can cut it. Text past 255 characters
        // is dropped.
        std::snprintf(line, sizeof line, "%.*s", int(n < sizeof line ? n : sizeof line - 1), p);
        p += n + (eol ? 1 : 0);
        ++line_number;
        char *words[8];
        int w = 0;
        char *save = nullptr;
        // Only the first eight words are read.
        for (char *t = strtok_r(line, " \t\r", &save); t && w < 8; t = strtok_r(nullptr, " \t\r", &save)) {
            words[w++] = t;
        }
        // Blank lines and lines starting with # are skipped but still counted, so the line numbers
        // in error messages match the text.
        if (w == 0 || words[0][0] == '#') continue;
        // The capacity is checked only once a line holds a step, so trailing comments never
        // overflow a full array.
        if (*count == capacity) {
            std::snprintf(error, error_size, "line %d: more than %d steps", line_number, capacity);
            return KI_ERROR;
        }
        tws_step_struct s{};
        bool ok = true;
        long v = 0;
        // A trailing expect=ERROR applies to the steps that wait for an answer.
        if (w > 1 && std::strncmp(words[w - 1], "expect=", 7) == 0) ok = parse_expect(words[--w], &s.expect_error);
        const char *verb = words[0];
        if (ok && std::strcmp(verb, "signon") == 0 && w <= 2) {
            s.kind = TWS_STEP_SIGNON;
            if (w == 2) std::snprintf(s.password, sizeof s.password, "%s", words[1]);
        } else if (ok && std::strcmp(verb, "sysinfo") == 0 && w == 1) {
            s.kind = TWS_STEP_SYSTEM_INFORMATION;
        } else if (ok && std::strcmp(verb, "order") == 0 && (w == 4 || w == 5)) {
            s.kind = TWS_STEP_ORDER;
            // buy becomes 1 and sell becomes 2; any other word leaves 0, which fails the line.
            s.buy_sell = std::strcmp(words[1], "buy") == 0 ? 1 : std::strcmp(words[1], "sell") == 0 ? 2 : 0;
            ok = s.buy_sell != 0 && parse_long(words[2], 1, 999999999, &v) && parse_price(words[3], &s.price);
            s.volume = static_cast<int32_t>(v);
            if (w == 5) std::snprintf(s.symbol, sizeof s.symbol, "%s", words[4]);
            // Orders are numbered 1, 2, ... in script order, even when a line's numbers fail to
            // parse, because the error return happens afterwards.
            s.order = ++orders;
        } else if (ok && std::strcmp(verb, "modify") == 0 && w == 4) {
            s.kind = TWS_STEP_MODIFY;
            // The comma expression stores the order number before v is reused for the volume. The
            // upper bound of orders allows only orders written on earlier lines.
            ok = parse_long(words[1], 1, orders, &v) && (s.order = int(v), true) &&
                 parse_long(words[2], 1, 999999999, &v) && parse_price(words[3], &s.price);
            s.volume = static_cast<int32_t>(v);
        } else if (ok && std::strcmp(verb, "cancel") == 0 && w == 2) {
            s.kind = TWS_STEP_CANCEL;
            ok = parse_long(words[1], 1, orders, &v);
            s.order = static_cast<int>(v);
        } else if (ok && std::strcmp(verb, "logoff") == 0 && w == 1) {
            s.kind = TWS_STEP_LOGOFF;
        } else if (ok && std::strcmp(verb, "wait") == 0 && w == 2) {
            s.kind = TWS_STEP_WAIT;
            ok = parse_long(words[1], 0, 600000, &v);
            s.wait_ms = static_cast<int>(v);
        } else if (ok && std::strcmp(verb, "await") == 0 && w == 2) {
            s.kind = TWS_STEP_AWAIT;
            ok = parse_long(words[1], 1, 65535, &v);
            s.await_transcode = static_cast<uint16_t>(v);
        } else {
            ok = false;
        }
        if (!ok) {
            // p already points past the line, so stepping back by n, plus one for the newline,
            // gives the line's start again. At most 80 characters are quoted.
            std::snprintf(error, error_size, "line %d: cannot read \"%.*s\"", line_number, int(n > 80 ? 80 : n),
                          p - n - (eol ? 1 : 0));
            return KI_ERROR;
        }
        steps[(*count)++] = s;
    }
    return KI_SUCCESS;
}

int tws_script_default(tws_step_struct *steps, int capacity) {
    static constexpr const char *demo =
        "signon\n"
        "sysinfo\n"
        "order buy 10 100.00\n"
        "order sell 5 101.50\n"
        "modify 1 20 100.25\n"
        "cancel 1\n"
        "logoff\n";
    int count = 0;
    char error[128];
    // Returns the step count (7), or 0 when capacity is below 7, because the parse then stops at
    // the line that does not fit.
    return tws_script_parse(demo, steps, capacity, &count, error, sizeof error) == KI_SUCCESS ? count : 0;
}

int tws_client_run_script(const tws_client_config_struct *config, int32_t user_id, const tws_step_struct *steps,
                          int count, tws_script_result_struct *result) {
    *result = tws_script_result_struct{};
    // Value-initialization zeroes order_numbers, which the check for a missing order number relies
    // on.
    auto *run = new script_run_struct{};
    run->config = config;
    run->result = result;
    run->next_reference = 1;
    run->session = tws_session_connect(config, user_id);
    if (!run->session) {
        // This is the first failure, so it sets errors to 1 and fills first_error before the early
        // return.
        fail(run, "cannot connect to %s port %d", config->address, config->port);
        delete run;
        return KI_ERROR;
    }
    // The admission is the first invitation; nothing may be sent before it.
    if (!wait_credit(run)) {
        fail(run, "no admission from %s (%d)", config->address, config->port);
    } else {
        for (int i = 0; i < count; ++i) {
            // The loop stops at the first failing step, so steps_done counts only the leading
            // steps that succeeded.
            if (!run_step(run, steps[i], steps[i].order)) break;
            ++result->steps_done;
        }
    }
    tws_session_struct *s = run->session;
    result->gateway_frames = s->frames_in;
    result->invitations = s->invitations;
    // A damaged frame of the gateway comes first: a step that failed after it usually failed because of it.
    if (s->errors != 0) {
        char step_error[sizeof result->first_error];
        std::snprintf(step_error, sizeof step_error, "%s", result->first_error);
        if (step_error[0]) {
            std::snprintf(result->first_error, sizeof result->first_error, "%.95s; then %.95s", s->first_error,
                          step_error);
        } else {
            std::snprintf(result->first_error, sizeof result->first_error, "%s", s->first_error);
        }
        result->errors += s->errors;
    }
    tws_session_close(s);
    delete run;
    // Success needs both: no error at all, and every step done.
    return result->errors == 0 && result->steps_done == count ? KI_SUCCESS : KI_ERROR;
}
