// The simulated MCU: requests in both report forms, answers checked against golden bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hid_test_util.h"
#include "platform/sim/SimMcu.h"

using platform::sim::Report;
using platform::sim::SimHid;
using platform::sim::SimMcu;

namespace {

// The 309 board's interface (plain reports) and a 638 board's interface (prefixed).
const char* const kPlainPath =
    "\\\\?\\hid#vid_10e0&pid_aa55&col01#7&11aa22bb&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// SimMcu::FramingForPath tells the form from the path: the one above gives Plain, this one
// AdapterPrefix. The expected answers below rest on that.
const char* const kPrefixedPath =
    "\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&33cc44dd&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// 64 bytes: `head`, then `payload`, zeros, and `checksum` at 63 when it is not negative.
Report Golden(std::initializer_list<int> head, const std::string& payload, int checksum) {
    Report report = hidtest::Bytes(head);
    report.insert(report.end(), payload.begin(), payload.end());
    // Zero-fills up to 64. Head and payload together have to stay within 63 bytes, or the checksum
    // would overwrite payload.
    report.resize(64, 0);
    // The cast keeps the low byte, so a caller can pass a full sum: 0x13B is stored as 0x3B.
    if (checksum >= 0) report[63] = static_cast<std::uint8_t>(checksum);
    return report;
}

// The prefixed form of a plain report: the prefix, then plain bytes 0..58.
Report Prefixed(const Report& plain) {
    Report report = hidtest::Bytes({0xFC, 0xA5, 0x05, 0x3B, 0x00});
    // 5 prefix bytes and 59 plain ones make 64, so plain byte n lands at n + 5: the sub-command
    // moves from 2 to 7. Plain bytes 59 to 63 are dropped, the checksum among them.
    report.insert(report.end(), plain.begin(), plain.begin() + 59);
    return report;
}

Report PlainRequest(std::uint8_t subCommand) {
    Report report(64, 0);
    report[0] = 0xFB;
    report[1] = 0x34;
    report[2] = subCommand;
    // The other bytes are zero, so the checksum is the sum of these three modulo 256: for 0x1C,
    // 0xFB + 0x34 + 0x1C = 0x14B gives 0x4B.
    report[63] = static_cast<std::uint8_t>(0xFB + 0x34 + subCommand);
    return report;
}

Report PrefixedRequest(std::uint8_t subCommand) {
    return Prefixed(PlainRequest(subCommand));
}

// One MAC record as it stands in the payload: index and count as raw byte values, not digits, then
// the text. A 17-character address makes 19 bytes.
std::string Mac(int index, int count, const std::string& text) {
    std::string record;
    record += static_cast<char>(index);
    record += static_cast<char>(count);
    record += text;
    return record;
}

class SimMcuTest : public hidtest::SimHidTest {
protected:
    // One SimMcu answers for both interfaces, so its request record, delays and malformations are
    // shared between them. Plugging comes before opening, since a path must exist to be opened.
    void SetUp() override {
        hidtest::SimHidTest::SetUp();
        mcu = std::make_shared<SimMcu>();
        SimMcu::Answers answers;
        answers.boardName = "ZLKM638_1G_320";
        answers.ip = "10.1.2.3";
        answers.networkName = "Lab-WiFi";
        // Sent as one byte, so -1 appears in the answer as 0xFF.
        answers.networkType = -1;
        answers.networkState = 2;
        answers.macs = {"00-11-22-33-44-55", "66-77-88-99-aa-bb", "cc-dd-ee-ff-00-11"};
        mcu->SetAnswers(answers);
        for (const char* path : {kPlainPath, kPrefixedPath}) {
            platform::sim::SimHidInterface interface;
            interface.path = path;
            interface.vendorId = 0x3B9E;
            interface.productId = 0x0F15;
            interface.responder = mcu;
            ASSERT_TRUE(SimHid::Plug(interface));
        }
        // Same order as the plugging loop: index 0 is the plain interface, 1 the prefixed one,
        // which Reader and Writer rely on.
        for (const char* path : {kPlainPath, kPrefixedPath}) {
            readers.push_back(hidtest::Open(path, GENERIC_READ));
            writers.push_back(hidtest::Open(path, GENERIC_WRITE));
            ASSERT_NE(readers.back(), INVALID_HANDLE_VALUE);
            ASSERT_NE(writers.back(), INVALID_HANDLE_VALUE);
        }
    }
    void TearDown() override {
        for (HANDLE h : readers) CloseHandle(h);
        for (HANDLE h : writers) CloseHandle(h);
        hidtest::SimHidTest::TearDown();
    }

    HANDLE Reader(bool plain) const { return readers[plain ? 0 : 1]; }
    HANDLE Writer(bool plain) const { return writers[plain ? 0 : 1]; }

    void Send(bool plain, const Report& report) {
        DWORD written = 0;
        // A failure here ends Send alone; the calling test goes on.
        ASSERT_TRUE(WriteFile(Writer(plain), report.data(), 64, &written, nullptr));
    }

    Report Receive(bool plain) {
        std::uint8_t buffer[64] = {};
        DWORD count = 0;
        EXPECT_TRUE(ReadFile(Reader(plain), buffer, 64, &count, nullptr));
        // Cut to the bytes actually read, so comparing two reports also compares their lengths.
        return Report(buffer, buffer + count);
    }

    // True when nothing was answered: a marker sent now is the next report read.
    bool NothingAnswered(bool plain) {
        const Report marker = hidtest::Bytes({0x01, 0x02, 0x03});
        // Reports are read in the order they were queued, so an answer already waiting would come
        // back in place of the marker. The three marker bytes cannot equal a 64-byte answer.
        SimHid::SendInputReport(plain ? kPlainPath : kPrefixedPath, marker);
        return Receive(plain) == marker;
    }

    std::shared_ptr<SimMcu> mcu;
    std::vector<HANDLE> readers, writers;
};

struct AnswerCase {
    const char* name;
    std::uint8_t request;
    // The prefixed answer is derived from this with Prefixed, so one golden report covers both
    // forms.
    Report plainAnswer;
};

}  // namespace

TEST_F(SimMcuTest, AnswersEachRequestInBothForms) {
    // The answer's sub-command is the request's plus one, and Golden's last argument is the sum of
    // bytes 0 to 62 modulo 256. Network state: 0xFB + 0x34 + 0x09 + 0x01 + 0x02 = 0x13B, giving
    // 0x3B.
    const AnswerCase cases[] = {
        {"board name", 0x0C,
         Golden({0xFB, 0x34,   // lead, command
                 0x0D,         // answer sub-command
                 0x0E, 0x00},  // payload length 14, reserved
                "ZLKM638_1G_320", 0xF4)},
        {"IP address", 0x10, Golden({0xFB, 0x34, 0x11, 0x08, 0x00}, "10.1.2.3", 0xC9)},
        {"network name", 0x16, Golden({0xFB, 0x34, 0x17, 0x08, 0x00}, "Lab-WiFi", 0xF9)},
        {"network type", 0x06, Golden({0xFB, 0x34, 0x07, 0x01, 0x00, 0xFF}, "", 0x36)},
        {"network state", 0x08, Golden({0xFB, 0x34, 0x09, 0x01, 0x00, 0x02}, "", 0x3B)},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Send(true, PlainRequest(c.request));
        EXPECT_EQ(Receive(true), c.plainAnswer);
        Send(false, PrefixedRequest(c.request));
        EXPECT_EQ(Receive(false), Prefixed(c.plainAnswer));
        EXPECT_EQ(mcu->CountAccepted(c.request), 2u);
    }
}

TEST_F(SimMcuTest, BoardNameRequestAndAnswerBytesOfThe309Board) {
    // The request as the 309 board's interface carries it: checksum 0xFB+0x34+0x0C = 0x13B.
    Report request = Golden({0xFB, 0x34, 0x0C, 0x00, 0x00}, "", 0x3B);
    Send(true, request);
    Report expected = {0xFB, 0x34, 0x0D, 0x0E, 0x00, 'Z', 'L', 'K', 'M', '6',
                       '3',  '8',  '_',  '1',  'G',  '_', '3', '2', '0'};
    expected.resize(64, 0);
    expected[63] = 0xF4;
    EXPECT_EQ(Receive(true), expected);

    auto requests = mcu->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].accepted);
    EXPECT_EQ(requests[0].path, kPlainPath);
    EXPECT_EQ(requests[0].raw, request);
    EXPECT_EQ(requests[0].command, 0x34);
    EXPECT_EQ(requests[0].subCommand, 0x0C);
}

TEST_F(SimMcuTest, MacListSpansSeveralReports) {
    const Report first =
        Golden({0xFB, 0x34, 0x1D, 0x26, 0x00},  // 38 bytes: two records
               Mac(1, 3, "00-11-22-33-44-55") + Mac(2, 3, "66-77-88-99-aa-bb"), 0xDD);
    // The count byte stays 3 in each record and the index runs on across reports, so a reader can
    // tell that the list is complete after this one.
    const Report second = Golden({0xFB, 0x34, 0x1D, 0x13, 0x00},  // 19 bytes: the last one
                                 Mac(3, 3, "cc-dd-ee-ff-00-11"), 0x2C);
    Send(true, PlainRequest(0x1C));
    EXPECT_EQ(Receive(true), first);
    EXPECT_EQ(Receive(true), second);
    Send(false, PrefixedRequest(0x1C));
    EXPECT_EQ(Receive(false), Prefixed(first));
    EXPECT_EQ(Receive(false), Prefixed(second));

    // Three records fit one plain report; the prefixed form holds two at most.
    mcu->SetMacRecordsPerReport(3);
    Send(true, PlainRequest(0x1C));
    EXPECT_EQ(Receive(true),
              Golden({0xFB, 0x34, 0x1D, 0x39, 0x00},  // 57 bytes
                     Mac(1, 3, "00-11-22-33-44-55") + Mac(2, 3, "66-77-88-99-aa-bb") +
                         Mac(3, 3, "cc-dd-ee-ff-00-11"),
                     0xBD));
    // 3 records need 57 bytes and a prefixed report holds 53, so the limit of 3 gives way to 2
    // here: 38 bytes, then 19. BuildAnswer shows this without a trip through the device.
    EXPECT_EQ(mcu->BuildAnswer(0x1C, SimMcu::Framing::AdapterPrefix),
              (std::vector<Report>{Prefixed(first), Prefixed(second)}));

    // One record a report; a longer MAC text is cut to 17 bytes.
    mcu->SetMacRecordsPerReport(1);
    auto answers = mcu->GetAnswers();
    answers.macs = {"00-11-22-33-44-55-66", "aa"};
    mcu->SetAnswers(answers);
    auto reports = mcu->BuildAnswer(0x1C, SimMcu::Framing::Plain);
    ASSERT_EQ(reports.size(), 2u);
    const Report head = Golden({0xFB, 0x34, 0x1D, 0x13, 0x00,  // one record: 19 bytes
                                0x01, 0x02},                   // index 1 of 2
                               "00-11-22-33-44-55", -1);
    // 5 header bytes, index, count and 17 characters make 24. The comparison stops there because
    // head carries no checksum.
    EXPECT_EQ(Report(reports[0].begin(), reports[0].begin() + 24),
              Report(head.begin(), head.begin() + 24));
    EXPECT_EQ(reports[1][5], 2);
    EXPECT_EQ(reports[1][7], 'a');
    // Bytes 7 and 8 are the two characters of the short text, and a zero byte follows them.
    EXPECT_EQ(reports[1][9], 0);
}

TEST_F(SimMcuTest, RequestsOutOfProtocolAreRecordedAndNotAnswered) {
    struct Case {
        const char* name;
        // The interface to send on, which can differ from the form of the report.
        bool plain;
        Report report;
    };
    Report badChecksum = PlainRequest(0x0C);
    badChecksum[63] ^= 1;
    Report badLead = PrefixedRequest(0x0C);
    // Byte 5 is the lead byte, behind the 5-byte prefix. This form has no checksum, so nothing
    // else needs adjusting.
    badLead[5] = 0xFA;
    Report otherCommand = PlainRequest(0x0C);
    otherCommand[1] = 0x35;
    // Recomputed so that the command is the sole thing wrong: 0xFB + 0x35 + 0x0C = 0x13C, stored
    // as 0x3C.
    otherCommand[63] = static_cast<std::uint8_t>(0xFB + 0x35 + 0x0C);
    Report withLength = PrefixedRequest(0x10);
    // Byte 8 is plain byte 3, the payload length.
    withLength[8] = 1;
    const Case cases[] = {
        {"wrong checksum", true, badChecksum},
        {"prefixed request on the 309 interface", true, PrefixedRequest(0x0C)},
        {"plain request on a prefixed interface", false, PlainRequest(0x0C)},
        {"wrong lead byte", false, badLead},
        {"another command", true, otherCommand},
        {"unknown sub-command", true, PlainRequest(0x20)},
        {"request with a payload", false, withLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the case with an empty record, so exactly one entry is expected.
        mcu->ClearRequests();
        Send(c.plain, c.report);
        auto requests = mcu->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].accepted);
        EXPECT_FALSE(requests[0].rejectReason.empty());
        EXPECT_EQ(requests[0].raw, c.report);
        EXPECT_TRUE(NothingAnswered(c.plain));
    }
}

// The record keeps the latest requests only: at its limit the oldest half goes.
TEST_F(SimMcuTest, RequestRecordKeepsTheLatestWithinItsLimit) {
    mcu->SetRequestRecordLimit(8);
    Report unknown = PlainRequest(0x20);  // recorded, never answered
    for (int i = 0; i < 11; ++i) {
        // Numbers the requests so the survivors can be told apart. Byte 63 is not updated, which
        // does not matter: refused requests are recorded too.
        unknown[10] = static_cast<std::uint8_t>(i);
        Send(true, unknown);
    }
    // 8 requests fill it; the 9th drops the oldest 4 first, so 7 are left after 11.
    const auto requests = mcu->Requests();
    ASSERT_EQ(requests.size(), 7u);
    // Requests 0 to 3 were dropped, leaving 4 to 10.
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].raw[10], static_cast<std::uint8_t>(4 + i));

    mcu->SetRequestRecordLimit(3);  // a smaller limit keeps the latest 3 at once
    const auto latest = mcu->Requests();
    ASSERT_EQ(latest.size(), 3u);
    // Of 4 to 10 the latest three are 8, 9 and 10.
    EXPECT_EQ(latest.front().raw[10], 8);
}

TEST_F(SimMcuTest, DelayAndSilenceArePerRequestKind) {
    mcu->SetDelay(0x10, std::chrono::milliseconds(40));
    mcu->SetSilent(0x16, true);
    // Taken before the first Send, so the time measured includes the full 40 ms delay.
    const auto start = std::chrono::steady_clock::now();
    Send(false, PrefixedRequest(0x10));
    Send(false, PrefixedRequest(0x0C));
    // The board name is not delayed, so it overtakes the IP answer.
    EXPECT_EQ(Receive(false)[7], 0x0D);
    // Byte 7 is the answer's sub-command. This read waits until the delayed answer is due.
    EXPECT_EQ(Receive(false)[7], 0x11);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

    Send(false, PrefixedRequest(0x16));
    EXPECT_TRUE(NothingAnswered(false));
    EXPECT_EQ(mcu->CountAccepted(0x16), 1u) << "a silent request is still received";

    mcu->SetSilentAll(true);
    Send(true, PlainRequest(0x08));
    EXPECT_TRUE(NothingAnswered(true));
    mcu->SetSilentAll(false);
    mcu->SetDelayAll(std::chrono::milliseconds(0));
    Send(true, PlainRequest(0x10));
    EXPECT_EQ(Receive(true)[2], 0x11);
}

TEST_F(SimMcuTest, MalformedAnswersOnDemand) {
    struct Case {
        const char* name;
        std::uint8_t request;
        SimMcu::Malformation malformation;
        std::size_t offset;  // byte of the first plain report to check
        std::uint8_t value;
    } cases[] = {
        {"wrong lead", 0x10, SimMcu::Malformation::WrongLead, 0, 0xFA},
        {"wrong command", 0x10, SimMcu::Malformation::WrongCommand, 1, 0x33},
        {"length past the end", 0x10, SimMcu::Malformation::LengthPastEnd, 3, 0xFF},
        {"empty payload", 0x0C, SimMcu::Malformation::EmptyPayload, 3, 0x00},
        {"MAC count too low", 0x1C, SimMcu::Malformation::MacCountTooLow, 6, 0x02},
        {"MAC list never complete", 0x1C, SimMcu::Malformation::MacNeverComplete, 6, 0x04},
    };
    // In the MAC cases, byte 6 is the count in the first record, after 5 header bytes and the
    // index. The list has 3 addresses, so 2 is too low and 4 is never reached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mcu->SetMalformed(c.request, c.malformation);
        auto plain = mcu->BuildAnswer(c.request, SimMcu::Framing::Plain);
        auto prefixed = mcu->BuildAnswer(c.request, SimMcu::Framing::AdapterPrefix);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain[0][c.offset], c.value);
        EXPECT_EQ(prefixed[0][5 + c.offset], c.value);
        std::uint8_t sum = 0;
        // Adds bytes 0 to 62, leaving out the checksum itself; the cast wraps the sum at 256.
        for (int i = 0; i < 63; ++i) sum = static_cast<std::uint8_t>(sum + plain[0][i]);
        EXPECT_EQ(plain[0][63], sum) << "the checksum still matches the bytes sent";
        mcu->SetMalformed(c.request, SimMcu::Malformation::None);
    }
    // Through the device: the spoiled answer is what the reader gets.
    mcu->SetMalformed(0x08, SimMcu::Malformation::WrongLead);
    Send(true, PlainRequest(0x08));
    // The lead byte is one less than usual, and so is the checksum: 0x3A for 0x3B.
    EXPECT_EQ(Receive(true), Golden({0xFA, 0x34, 0x09, 0x01, 0x00, 0x02}, "", 0x3A));
}

TEST_F(SimMcuTest, UnsolicitedReportsInTheInterfacesForm) {
    ASSERT_TRUE(mcu->SendUnsolicited(kPrefixedPath, 0x11, "10.0.0.7"));
    // Prefixed cuts the checksum off again, so the sum given to Golden is not part of what is
    // compared.
    EXPECT_EQ(Receive(false), Prefixed(Golden({0xFB, 0x34, 0x11, 0x08, 0x00}, "10.0.0.7",
                                              0xFB + 0x34 + 0x11 + 0x08 + '1' + '0' + '.' + '0' +
                                                  '.' + '0' + '.' + '7')));
    ASSERT_TRUE(mcu->SendUnsolicited(kPlainPath, 0x11, "10.0.0.7", std::chrono::milliseconds(5)));
    EXPECT_EQ(Receive(true)[2], 0x11);
    EXPECT_FALSE(mcu->SendUnsolicited("\\\\?\\hid#none", 0x11, "x"));

    // Texts longer than a form holds are cut: 58 bytes plain, 53 prefixed.
    const std::string longText(70, 'n');
    // 5 header bytes, 58 of payload and the checksum fill all 64. With the prefix, 5 + 5 + 53 =
    // 63. The length is read at byte 3 here and at 3 + 5 = 8 below.
    EXPECT_EQ(SimMcu::Frame(0x34, 0x17, longText, SimMcu::Framing::Plain)[3], 58);
    EXPECT_EQ(SimMcu::Frame(0x34, 0x17, longText, SimMcu::Framing::AdapterPrefix)[8], 53);
    EXPECT_EQ(SimMcu::FramingForPath(kPlainPath), SimMcu::Framing::Plain);
    EXPECT_EQ(SimMcu::FramingForPath(kPrefixedPath), SimMcu::Framing::AdapterPrefix);
}
