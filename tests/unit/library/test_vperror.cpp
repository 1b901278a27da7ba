// vperror: printing switched by VPERROR_PRINT (read once), errno text appended, errno kept.
// Each case runs in a fresh child process so the cached setting starts unset.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "vperror.h"

namespace {

class Vperror : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Prints one line with the given errno and exits 0 when errno survived the call.
[[noreturn]] void print_with(const char *setting, int error) {
    if (setting != nullptr) {
        setenv("VPERROR_PRINT", setting, 1);
    } else {
        unsetenv("VPERROR_PRINT");
    }
    errno = error;
    vperror("(test) value %d.\nmalloc: ", 42);
    std::exit(errno == error ? 0 : 1);
}

TEST_F(Vperror, PrintsTextAndErrnoWhenSwitchedOn) {
    EXPECT_EXIT(print_with("1", ENOMEM), ::testing::ExitedWithCode(0),
                "^\\(test\\) value 42\\.\nmalloc: Cannot allocate memory\n$");
    EXPECT_EXIT(print_with("-3", -7), ::testing::ExitedWithCode(0),
                "^\\(test\\) value 42\\.\nmalloc: invalid ERRNO code\n$");
}

TEST_F(Vperror, SilentUnlessNonZeroInteger) {
    for (const char *setting : {static_cast<const char *>(nullptr), "0", "abc", ""}) {
        EXPECT_EXIT(print_with(setting, ENOMEM), ::testing::ExitedWithCode(0), "^$")
            << (setting ? setting : "(unset)");
    }
}

TEST_F(Vperror, ReadsTheEnvironmentOnce) {
    auto twice = [] {
        setenv("VPERROR_PRINT", "1", 1);
        errno = EINVAL;
        vperror("first: ");
        setenv("VPERROR_PRINT", "0", 1);
        vperror("second: ");
        std::exit(0);
    };
    EXPECT_EXIT(twice(), ::testing::ExitedWithCode(0),
                "^first: Invalid argument\nsecond: Invalid argument\n$");
}

}  // namespace
