// fix_script: the scripted FIX client. Logs one FIX user on through the gateway's FIX port,
// opens trading with the journal request, then enters, modifies and cancels limit orders and
// logs off, printing every message it sends ("->") and receives ("<-").
// Exit status 0 when every step was answered, each with the order's quantity; the modification
// and cancellation of an order that traded in full at once with an OrderCancelReject (35=9).
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fix_client.h"

namespace {

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: fix_script --port N [options]\n"
                 "  --address ADDRESS     gateway FIX port address (default 127.0.0.1)\n"
                 "  --port N              gateway FIX port\n"
                 "  --sender COMPID       SenderCompID <trader>,<member>,<branch> (default 2001,MEMB1,1)\n"
                 "  --target COMPID       TargetCompID of the gateway (default ZEM)\n"
                 "  --dictionary PATH     FIX data dictionary of the gateway's dialect\n"
                 "  --password TEXT       Password (554) of the Logon (default secret1)\n"
                 "  --orders N            orders entered, modified and cancelled (default 2)\n"
                 "  --timeout-ms N        longest wait for one answer (default 15000)\n");
}

bool parse_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

// The value of tag in a '|'-separated message text; empty when absent.
std::string field_of(const std::string &message, int tag) {
    const std::string key = "|" + std::to_string(tag) + "=";
    const size_t at = message.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return message.substr(start, message.find('|', start) - start);
}

struct script {
    fix_client_struct *client;
    int timeout_ms;
    int failures;

    void sent(const char *type, const std::string &fields) { std::printf("-> 35=%s|%s\n", type, fields.c_str()); }

    bool send(const char *type, const std::string &fields) {
        sent(type, fields);
        if (fix_client_send(client, type, fields.c_str())) return true;
        std::printf("FAILED: 35=%s not sent\n", type);
        ++failures;
        return false;
    }

    // The next received message of type; empty after a time-out (counted as a failure).
    std::string expect(const char *type, const char *what) {
        static char text[8192];
        if (!fix_client_wait(client, type, text, sizeof text, timeout_ms)) {
            std::printf("FAILED: no %s (35=%s) within %d ms\n", what, type, timeout_ms);
            ++failures;
            return "";
        }
        std::printf("<- %s\n", text);
        return text;
    }
};

// Waits for the execution report of clordid, printing the reports of other orders (trades) on the way.
std::string expect_report(script &s, long clordid, const char *what) {
    const std::string id = std::to_string(clordid);
    for (;;) {
        const std::string report = s.expect("8", what);
        if (report.empty() || field_of(report, 11) == id) return report;
    }
}

// Waits for the answer to a modification or cancellation (clordid) of the order: its execution
// report, or an OrderCancelReject. A fill of the order on the way that leaves nothing of it sets
// *filled; the exchange refuses to change such an order, and only such an order.
std::string expect_change(script &s, long clordid, const std::string &order_id, bool *filled, const char *what) {
    const std::string id = std::to_string(clordid);
    for (;;) {
        const std::string answer = s.expect("8,9", what);
        if (answer.empty()) return answer;
        if (field_of(answer, 11) == id) {
            if ((field_of(answer, 35) == "9") == *filled) return answer;
            std::printf("FAILED: the %s of an order %s is answered with 35=%s\n", what,
                        *filled ? "traded in full" : "still open", field_of(answer, 35).c_str());
            ++s.failures;
            return "";
        }
        if (field_of(answer, 35) == "8" && field_of(answer, 37) == order_id && field_of(answer, 39) == "2") {
            *filled = true;
        }
    }
}

// An acknowledgement names the order's whole quantity, whatever of it was filled.
void check_quantity(script &s, const std::string &report, int quantity, const char *what) {
    if (report.empty() || field_of(report, 38) == std::to_string(quantity)) return;
    std::printf("FAILED: the %s carries OrderQty %s, not %d\n", what, field_of(report, 38).c_str(), quantity);
    ++s.failures;
}

// Common fields of an index future limit order.
std::string order_fields(long clordid, int quantity, const char *price) {
    return "48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|204=1|54=1|38=" + std::to_string(quantity) +
           "|40=2|44=" + price + "|59=0|376=0|11=" + std::to_string(clordid);
}

}  // namespace

int main(int argc, char **argv) {
    std::string address = "127.0.0.1";
    std::string sender = "2001,MEMB1,1";
    std::string target = "ZEM";
    std::string dictionary;
    std::string password = "secret1";
    long port = 0, orders = 2, timeout_ms = 15000;

    enum { OPT_ADDRESS = 1, OPT_PORT, OPT_SENDER, OPT_TARGET, OPT_DICTIONARY, OPT_PASSWORD, OPT_ORDERS, OPT_TIMEOUT };
    static const option options[] = {
        {"address", required_argument, nullptr, OPT_ADDRESS}, {"port", required_argument, nullptr, OPT_PORT},
        {"sender", required_argument, nullptr, OPT_SENDER},   {"target", required_argument, nullptr, OPT_TARGET},
        {"dictionary", required_argument, nullptr, OPT_DICTIONARY},
        {"password", required_argument, nullptr, OPT_PASSWORD},
        {"orders", required_argument, nullptr, OPT_ORDERS},   {"timeout-ms", required_argument, nullptr, OPT_TIMEOUT},
        {"help", no_argument, nullptr, 'h'},                  {nullptr, 0, nullptr, 0}};
    int option;
    while ((option = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        bool ok = true;
        switch (option) {
        case OPT_ADDRESS: address = optarg; break;
        case OPT_PORT: ok = parse_number(optarg, 1, 65535, &port); break;
        case OPT_SENDER: sender = optarg; break;
        case OPT_TARGET: target = optarg; break;
        case OPT_DICTIONARY: dictionary = optarg; break;
        case OPT_PASSWORD: password = optarg; break;
        case OPT_ORDERS: ok = parse_number(optarg, 0, 100000, &orders); break;
        case OPT_TIMEOUT: ok = parse_number(optarg, 1, 3600000, &timeout_ms); break;
        case 'h': usage(stdout); return 0;
        default: ok = false; break;
        }
        if (!ok) {
            usage(stderr);
            return 2;
        }
    }
    if (port == 0 || optind != argc || password.empty() || password.size() > 8 || address.find('\n') != std::string::npos) {
        usage(stderr);
        return 2;
    }

    std::string settings = "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=" + address +
                           "\nSocketConnectPort=" + std::to_string(port) +
                           "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=5\n"
                           "ResetOnLogon=Y\n";
    settings += dictionary.empty() ? "UseDataDictionary=N\n"
                                   : "UseDataDictionary=Y\nDataDictionary=" + dictionary +
                                         "\nValidateUserDefinedFields=N\nAllowUnknownMsgFields=Y\n";
    settings += "\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=" + sender + "\nTargetCompID=" + target + "\n";

    const std::string logon_fields = "95=6|96=100000|554=" + password;
    std::printf("-> 35=A|49=%s|56=%s|108=30|%s\n", sender.c_str(), target.c_str(), logon_fields.c_str());
    fix_client_struct *client = fix_client_start(settings.c_str(), logon_fields.c_str());
    if (client == nullptr) {
        std::printf("FAILED: the FIX engine refused the client's settings\n");
        return 1;
    }
    script s{client, static_cast<int>(timeout_ms), 0};

    const std::string logon = s.expect("A", "Logon reply");
    if (!logon.empty()) {
        // One journal entry per stream the Logon reply announces.
        const int streams = std::atoi(field_of(logon, 6014).c_str());
        std::string journal = "335=1|263=0|6015=" + std::to_string(streams);
        for (int i = 0; i < streams; ++i) journal += "|6001=19800101-00:00:00";
        s.send("g", journal);
        s.expect("h", "trading session status");

        for (long i = 0; i < orders && s.failures == 0; ++i) {
            const long id = 3 * i + 1;
            s.send("D", "21=1|" + order_fields(id, 50, "21000.50"));
            const std::string entered = expect_report(s, id, "order confirmation");
            check_quantity(s, entered, 50, "order confirmation");
            const std::string order_id = field_of(entered, 37);
            bool filled = false;
            s.send("G", order_fields(id + 1, 75, "21001.25") + "|14=0|6000=20261201-09:15:00|37=" + order_id);
            const std::string modified = expect_change(s, id + 1, order_id, &filled, "modification");
            if (!filled) check_quantity(s, modified, 75, "modification confirmation");
            s.send("F", "1=ACC1|54=1|40=2|37=" + order_id + "|11=" + std::to_string(id + 2) +
                            "|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31");
            const std::string cancelled = expect_change(s, id + 2, order_id, &filled, "cancellation");
            if (!filled) check_quantity(s, cancelled, 75, "cancellation confirmation");
        }
    }
    s.sent("5", "");
    fix_client_stop(client);
    std::printf("%s: %d failure(s)\n", s.failures == 0 ? "OK" : "FAILED", s.failures);
    return s.failures == 0 ? 0 : 1;
}
