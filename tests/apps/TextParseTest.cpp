// The programs' number and ADDR:PORT parsing: what each accepts and what it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/HostPort.h"
#include "platform/TextUtil.h"

namespace {

TEST(TextParse, WholeNumbersAreReadStrictly) {
    struct Case {
        const char* text;
        long long low, high;
        int base;
        bool ok;
        long long value;
    };
    const Case cases[] = {
        {"0", 0, 10, 10, true, 0},
        {"10", 0, 10, 10, true, 10},
        {"-7", -10, 10, 10, true, -7},
        {"010", 0, 100, 10, true, 10},  // never octal
        {"0x1F", 0, 100, 16, true, 31},
        {"-0x10", INT32_MIN, INT32_MAX, 16, true, -16},
        {"2147483647", INT32_MIN, INT32_MAX, 10, true, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, 10, false, 0},  // one above the range
        {"11", 0, 10, 10, false, 0},
        {"", 0, 10, 10, false, 0},
        {"-", -10, 10, 10, false, 0},
        {"+5", 0, 10, 10, false, 0},
        {" 5", 0, 10, 10, false, 0},
        {"5 ", 0, 10, 10, false, 0},
        {"5x", 0, 10, 10, false, 0},
        {"99999999999999999999", LLONG_MIN, LLONG_MAX, 10, false, 0},  // overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        long long out = 12345;
        EXPECT_EQ(platform::ParseWholeNumber(c.text, c.low, c.high, out, c.base), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 12345);  // untouched when refused
    }
}

TEST(TextParse, HostPortSplitsAtTheLastColonAndKeepsEachProgramsLowestPort) {
    struct Case {
        const char* text;
        int lowestPort;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:18851", 1, true, "127.0.0.1", 18851},
        {"0.0.0.0:0", 0, true, "0.0.0.0", 0},  // the host: any free port
        {"127.0.0.1:0", 1, false, "", 0},      // the client needs a real port
        {"[::1]:80", 1, true, "::1", 80},
        {"::1:80", 1, true, "::1", 80},
        {"display.local:65535", 1, true, "display.local", 65535},
        {"display.local:65536", 1, false, "", 0},
        {"127.0.0.1", 1, false, "", 0},
        {":80", 1, false, "", 0},
        {"[]:80", 1, false, "", 0},
        {"127.0.0.1:", 1, false, "", 0},
        {"127.0.0.1:+80", 1, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host = "unset";
        int port = -1;
        EXPECT_EQ(qxapp::SplitHostPort(c.text, c.lowestPort, host, port), c.ok);
        EXPECT_EQ(host, c.ok ? c.host : "unset");
        EXPECT_EQ(port, c.ok ? c.port : -1);
    }
}

TEST(TextParse, ListenAddressNamesResolveToANumericAddress) {
    struct Case {
        const char* host;
        bool ok;
        const char* numeric;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"::", true, "::"},
        {"::1", true, "::1"},
        {"localhost", true, "127.0.0.1"},  // IPv4 first, whatever order the resolver gives
        {"no-such-host.invalid", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::string numeric = "unset", error;
        EXPECT_EQ(qxapp::NumericListenAddress(c.host, numeric, error), c.ok) << error;
        EXPECT_EQ(numeric, c.ok ? c.numeric : "unset");
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
}

TEST(TextParse, LowerCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(platform::ToLowerAscii("\\\\?\\HID#VID_3B9E&PID_0F15&MI_00#7&1A"),
              "\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&1a");
    EXPECT_EQ(platform::ToLowerAscii("Caf\xc3\x89"), "caf\xc3\x89");  // UTF-8 bytes stay
}

}  // namespace
