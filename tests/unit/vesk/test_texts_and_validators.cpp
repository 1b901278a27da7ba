// Reason code texts and the dialogs' field validators (with the reasons they log).
#include <memory>

#include "field_validators.h"
#include "logger_object.h"
#include "reason_codes_description.h"
#include "vesk_globals.h"
#include "vesk_registry.h"
#include "vesk_test_support.h"

namespace {

using vesk_test::TempDir;

TEST(VeskReasonCodes, TableTextsAndTheNoDescriptionText) {
    EXPECT_STREQ(vesk::get_reason_code_description(11000), "Disconnected the user as user already signed on");
    EXPECT_STREQ(vesk::get_reason_code_description(11009), "User has disconnected. ");
    EXPECT_STREQ(
        vesk::get_reason_code_description(11011),
        "Disconnected the user as contents of the \"message length\" field of the received message are "
        "invalid");
    EXPECT_STREQ(vesk::get_reason_code_description(12018),
                 "Zem has logged off as no heart beat message was received from the trading host");
    EXPECT_STREQ(
        vesk::get_reason_code_description(13002),
        "Communication queue size inside ZEM is reduced to normal. System is now in normal condition");

    // Every code of the three ranges has its own text, except 12014.
    int described = 0;
    // Counts each code from 10990 to 13009 whose text lacks the fallback prefix. Per the note
    // above, the ranges are 11000–11033 (34 codes), 12001–12018 without 12014 (17) and 13001–13002
    // (2), and 34 + 17 + 2 = 53.
    for (int code = 10990; code < 13010; ++code) {
        const std::string text = vesk::get_reason_code_description(code);
        if (text.rfind("No description for reason code [", 0) != 0)
            ++described;
    }
    EXPECT_EQ(described, 53);
    // The codes just outside each range, the gap 12014 and 0 all get the fallback text, with the
    // code in brackets.
    for (int code : {12014, 10999, 11034, 12000, 12019, 13000, 13003, 0}) {
        EXPECT_EQ(std::string(vesk::get_reason_code_description(code)),
                  "No description for reason code [" + std::to_string(code) + "]");
    }
    // Unknown codes share one buffer.
    const char *first = vesk::get_reason_code_description(1);
    const char *second = vesk::get_reason_code_description(2);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "No description for reason code [2]");
}

// The validators log through the global console log.
class VeskValidators : public ::testing::Test {
  protected:
    // The validators log through the global pcLoggerObject, so the logger for registry name V1 is
    // published there. TearDown clears the global before the fixture's unique_ptr destroys the
    // logger.
    void SetUp() override {
        vesk::SetRegistryDirectory(dir.dir("reg"));
        vesk_test::write_file(dir.path("reg/V1"), "[ROOT]\nVESK_LOG_FILES_PATH=" + dir.dir("logs") + "\n");
        logger = std::make_unique<vesk::CLoggerObject>("V1");
        vesk::pcLoggerObject = logger.get();
    }
    void TearDown() override { vesk::pcLoggerObject = nullptr; }
    // Returns the last message in the current log file, or an empty string when nothing has been
    // logged yet.
    std::string last_message() {
        const auto messages = vesk_test::log_messages(logger->current_file_path());
        return messages.empty() ? "" : messages.back();
    }

    TempDir dir;
    std::unique_ptr<vesk::CLoggerObject> logger;
};

TEST_F(VeskValidators, IPAddresses) {
    const struct {
        const char *entered;
        int valid;
        const char *result_or_reason;
    } cases[] = {
        {"192.168.001.010", 1, "192.168.1.10"},
        {"010.001.002.003", 1, "10.1.2.3"},
        {"1.2.3", 0, "Invalid IP as Fourth Octet is blank"},
        {".2.3.4", 0, "Invalid IP as First Octet is blank"},
        {"1.2.3.4.5", 0, "Invalid IP as Fourth Octet is not number"},
        {"1.x.3.4", 0, "Invalid IP as Second Octet is not number"},
        {"256.1.1.1", 0, "Invalid IP as First Octet is not between 0 and 255"},
        {"1.1.1.99999999999", 0, "Invalid IP as Fourth Octet is not between 0 and 255"},
        {"0.0.0.0", 0, "[0.0.0.0] IP is invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entered);
        std::string address = c.entered;
        EXPECT_EQ(vesk::isIPValid(address), c.valid);
        if (c.valid) {
            EXPECT_EQ(address, c.result_or_reason);
            EXPECT_EQ(last_message(), std::string("Changed IP to [") + c.result_or_reason + "]");
        } else {
            EXPECT_EQ(address, c.entered);
            EXPECT_EQ(last_message(), c.result_or_reason);
        }
    }
}

// Broker IDs take only letters and digits, up to 5 characters. The logged reason names the
// offending character.
TEST_F(VeskValidators, NumbersAndBrokerIds) {
    EXPECT_EQ(vesk::isBrokerIDValid("AB12"), 1);
    EXPECT_EQ(vesk::isBrokerIDValid("AB-1"), 0);
    EXPECT_EQ(last_message(), "Broker ID [AB-1] contains special character [-]");
    EXPECT_EQ(vesk::isBrokerIDValid("ABCDEF"), 0);
    EXPECT_EQ(last_message(), "Broker ID [ABCDEF] is greater than 5 characters ");

    // Each check takes an int and returns 1 or 0. The cases sit at range edges: box ID 1..32767,
    // ZEM port 9000..9999, host port above 0, connection type 0 or 1, logging flag 0 or 1, user ID
    // 1..99999 and branch ID 1..999.
    const struct {
        int (*check)(int);
        int value;
        int valid;
        const char *reason;
    } cases[] = {
        {vesk::isBoxIDValid, 32767, 1, ""},
        {vesk::isBoxIDValid, 32768, 0,
         "Box ID [32768] is not greater than zero and less than or equal to 32767"},
        {vesk::isBoxIDValid, 0, 0, "Box ID [0] is not greater than zero and less than or equal to 32767"},
        {vesk::isZEMPortValid, 9000, 1, ""},
        {vesk::isZEMPortValid, 8999, 0,
         "ZEM port no [8999] is not greater than or equal to 9000 and less than or equal to 9999"},
        {vesk::isZEMPortValid, 10000, 0,
         "ZEM port no [10000] is not greater than or equal to 9000 and less than or equal to 9999"},
        {vesk::isHostPortValid, 65000, 1, ""},
        {vesk::isHostPortValid, 0, 0, "Host Port [0] is not greater than zero."},
        {vesk::isConnectionTypeValid, 1, 1, ""},
        {vesk::isConnectionTypeValid, 2, 0,
         "Connection Type Entry is not Valid - [2] is should be Lease Line[0] or VSAT [1]"},
        {vesk::isEnableZEMLoggingValid, 0, 1, ""},
        {vesk::isEnableZEMLoggingValid, -1, 0,
         "Enable ZEM Logging Entry is not Valid - [-1] is should be 0[Disabled] or  1[Enabled]"},
        {vesk::isUserIDValid, 99999, 1, ""},
        {vesk::isUserIDValid, 100000, 0,
         "User ID [100000] is not greater than zero and less than or equal to 99999l"},
        {vesk::isUserIDValid, 0, 0, "User ID [0] is not greater than zero and less than or equal to 99999l"},
        {vesk::isBranchIDValid, 999, 1, ""},
        {vesk::isBranchIDValid, 1000, 0,
         "Branch ID [1000] is not greater than zero and less than or equal to 999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.check(c.value), c.valid);
        // Only failing checks are held to a logged reason; the last message after a passing check
        // is not compared.
        if (!c.valid) {
            EXPECT_EQ(last_message(), c.reason);
        }
    }
}

}  // namespace
