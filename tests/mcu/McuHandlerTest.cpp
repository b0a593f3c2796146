// The response handler: interpreting decoded messages, the MAC-list collection, and the
// receiver's decoding of raw reports. Reporters are recording functions in the slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "McuTestUtil.h"
#include "Recorder.h"
#include "mcu/McuHandler.h"
#include "mcu/McuReport.h"

namespace {

using mcutest::Call;
using mcutest::LogCapture;
using mcutest::Rec;
using mcutest::Recorder;

// The handler is one shared instance and its MAC list is static, so slots and half-collected
// records outlive a test. The fixture therefore puts recording functions in six slots before each
// test and takes them out afterwards. A test pushes a payload through Net or HandleMcuMessage,
// then reads what the slots received by the recorder's names: bool0, code0, code2_0, text0,
// text2_0 and list0.
class McuHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().ClearAll();
        // A list left unfinished by an earlier test would otherwise be reported ahead of this
        // test's records.
        McuHandler::ResetMacList();
        McuHandlerState& s = State();
        s.checkBoardSlot = &Rec<0>::Bool;
        s.netTypeSlot = &Rec<0>::Code;
        s.netStateSlot = &Rec<0>::Code2;
        s.ipSlot = &Rec<0>::Text;
        s.ssidSlot = &Rec<0>::Text2;
        s.macSlot = &Rec<0>::List;
    }
    // The slots go back to null so that a later test in the same process does not record calls it
    // never asked for.
    void TearDown() override {
        McuHandlerState& s = State();
        s.checkBoardSlot = nullptr;
        s.netTypeSlot = nullptr;
        s.netStateSlot = nullptr;
        s.ipSlot = nullptr;
        s.ssidSlot = nullptr;
        s.macSlot = nullptr;
        McuHandler::ResetMacList();
    }
    static McuHandlerState& State() { return McuHandler::Instance()->State(); }
    // Enters below the command dispatch of HandleMcuMessage, so a test names only the sub-command.
    // The receiver tests reach the same code with command 0x34.
    static void Net(unsigned char sub, const std::string& payload) {
        McuHandler::Instance()->HandleMcuNetInfo(sub, payload);
    }
    static std::vector<Call> Calls(const char* name) { return Recorder::Get().Calls(name); }
};

// One MAC record: index, count, the 17-byte text field.
std::string MacRecord(int index, int count, const std::string& text) {
    // The result is always 19 bytes: longer text is cut to 17, shorter text is filled with zeros.
    // MacRecord(1, 3, "OLD1") gives the bytes 1 and 3, four letters and 13 zeros.
    std::string r;
    r.push_back(static_cast<char>(index));
    r.push_back(static_cast<char>(count));
    std::string field = text.substr(0, 17);
    field.resize(17, '\0');
    return r + field;
}

TEST_F(McuHandlerTest, BoardNameComparesWholeNameByteForByte) {
    struct Case {
        const char* label;
        std::string payload;
        bool isModel;
    };
    // The payload with the zero byte needs its explicit length of 15: built from the bare literal,
    // the string would end at the zero and repeat the exact case.
    const Case cases[] = {
        {"exact", "ZLKM638_1G_320", true},
        {"lower case", "zlkm638_1g_320", false},
        {"trailing blank", "ZLKM638_1G_320 ", false},
        {"zero byte inside the length", std::string("ZLKM638_1G_320\0", 15), false},
        {"prefix only", "ZLKM638_1G_32", false},
        {"empty", "", false},
    };
    LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each case, so the size check below counts this payload's call alone. A name
        // that does not match must still produce a call, with false.
        Recorder::Get().Clear("bool0");
        Net(0x0D, c.payload);
        auto calls = Calls("bool0");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].flag, c.isModel);
    }
    // Three of the six payloads begin with this name, so a count of 1 holds only when the log text
    // is compared whole.
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuNetInfo", "board name: ZLKM638_1G_320"), 1u);
    // The zero byte is shown, not taken for the text's end.
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuNetInfo", "board name: ZLKM638_1G_320\\x00"), 1u);
}

// The board's texts cannot break or forge a log line: control bytes are escaped.
TEST_F(McuHandlerTest, BoardTextsAreEscapedInTheLog) {
    LogCapture logs;
    McuHandler* h = McuHandler::Instance();
    h->HandleMcuNetInfo(0x0D, "ZLKM\nE1222 forged\r");
    h->HandleMcuMessage(0x2D, 0x01, "aa:bb\nW0101 forged");
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuNetInfo", "board name: ZLKM\\x0aE1222 forged\\x0d"),
              1u);
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuWolMacInfo", "Get wol mac: aa:bb\\x0aW0101 forged"),
              1u);
}

TEST_F(McuHandlerTest, BoardNameWithoutSlotOnlyLogs) {
    // Undoes what SetUp installed: the handler has to test the slot before calling through it, and
    // the log line must not depend on it.
    State().checkBoardSlot = nullptr;
    LogCapture logs;
    Net(0x0D, "X");
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuNetInfo", "board name: X"), 1u);
    EXPECT_EQ(Recorder::Get().Count("bool0"), 0u);
}

TEST_F(McuHandlerTest, NetworkTypeIsASignedByte) {
    // Only the first byte counts, read as signed: 0xFF gives -1, 0x80 gives -128, and 7F 05 gives
    // 127. An empty payload still makes a call, with 0.
    const std::pair<std::string, int> cases[] = {{std::string(1, '\xFF'), -1},
                                                 {std::string(1, '\x01'), 1},
                                                 {"", 0},
                                                 {std::string(1, '\x80'), -128},
                                                 {std::string("\x7F\x05", 2), 127}};
    for (const auto& c : cases) {
        Recorder::Get().Clear("code0");
        Net(0x07, c.first);
        auto calls = Calls("code0");
        ASSERT_EQ(calls.size(), 1u) << c.second;
        EXPECT_EQ(calls[0].code, c.second);
    }
}

TEST_F(McuHandlerTest, NetworkStateOutsideZeroToThreeCallsNothing) {
    for (int v = 0; v <= 3; ++v) Net(0x09, std::string(1, static_cast<char>(v)));
    Net(0x09, "");
    // These three must add no call, 0xFF included, whether it is read as 255 or as -1.
    for (int v : {4, 0x7F, 0xFF}) Net(0x09, std::string(1, static_cast<char>(v)));
    auto calls = Calls("code2_0");
    // Four calls for the values 0 to 3 and one for the empty payload.
    ASSERT_EQ(calls.size(), 5u);
    for (int v = 0; v <= 3; ++v) EXPECT_EQ(calls[v].code, v);
    EXPECT_EQ(calls[4].code, 0);  // an empty payload counts as 0
}

TEST_F(McuHandlerTest, IpIsReportedWithAllItsBytes) {
    // Eight characters and two zero bytes. The length of 10 keeps the zeros in the string, and the
    // slot must receive them too, unlike the network name, which is cut at its first zero.
    const std::string payload("10.0.0.7\0\0", 10);
    Net(0x11, payload);
    auto calls = Calls("text0");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, 10);
    EXPECT_EQ(calls[0].text, payload);
}

TEST_F(McuHandlerTest, NetworkNameEndsAtTheFirstZeroByte) {
    // Four letters, a zero and three more letters make the 8 bytes; the slot gets only the first
    // four.
    Net(0x17, std::string("Boar\0Net", 8));
    Net(0x17, "NoZero");
    auto calls = Calls("text2_0");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "Boar");
    EXPECT_EQ(calls[0].length, 4);
    EXPECT_EQ(calls[1].text, "NoZero");
}

TEST_F(McuHandlerTest, MacListOverTwoReports) {
    // A list is complete when a record's index equals the count. Indexes 1 and 2 of 3 are only
    // collected, and index 3 in the next report releases all three texts in one call, each
    // followed by the delimiter.
    Net(0x1D, MacRecord(1, 3, "00-11-22-33-44-55") + MacRecord(2, 3, "66-77-88-99-AA-BB"));
    EXPECT_EQ(Recorder::Get().Count("list0"), 0u);
    Net(0x1D, MacRecord(3, 3, "CC-DD-EE-FF-00-11"));
    auto calls = Calls("list0");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "00-11-22-33-44-55;66-77-88-99-AA-BB;CC-DD-EE-FF-00-11;");
    EXPECT_EQ(calls[0].delimiter, ';');
    // Handing the list to the slot also empties it.
    EXPECT_TRUE(McuHandler::MacList().empty());
    // The next list starts afresh.
    Net(0x1D, MacRecord(1, 1, "AA"));
    calls = Calls("list0");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].text, "AA;");
}

TEST_F(McuHandlerTest, MacPayloadOfTwentyBytesAddsAnEmptySecondRecord) {
    // The first 19 bytes are a full record, and the twentieth is the index of a second one that
    // has neither count nor text.
    std::string payload = MacRecord(0, 5, "00-11-22-33-44-55") + std::string(1, '\x05');
    ASSERT_EQ(payload.size(), 20u);
    // The second record's index byte (5) equals the count: the list completes with it.
    Net(0x1D, payload);
    auto calls = Calls("list0");
    ASSERT_EQ(calls.size(), 1u);
    // A record with empty text still adds its delimiter, hence the two semicolons at the end.
    EXPECT_EQ(calls[0].text, "00-11-22-33-44-55;;");
}

TEST_F(McuHandlerTest, MacTextEndsAtZeroOrAfterSeventeenBytes) {
    std::string record = MacRecord(1, 1, "");
    // Overwrites the text field only; the index and count in bytes 0 and 1 stay at 1 of 1.
    record.replace(2, 17, "0123456789ABCDEFG");  // all 17 bytes used, no zero
    EXPECT_TRUE(McuHandler::ParseMacList(record + "tail!"));
    // ParseMacList called directly leaves the finished list in place for the test to read, whereas
    // going through HandleMcuNetInfo reports and clears it. The five bytes after the record add
    // nothing.
    EXPECT_EQ(McuHandler::MacList(), "0123456789ABCDEFG;");
}

TEST_F(McuHandlerTest, MoreRecordsThanAnnouncedAreLoggedAndKept) {
    LogCapture logs;
    // With a count of 0, neither index 1 nor index 2 equals it, so the list is not complete, yet
    // both texts are collected.
    EXPECT_FALSE(McuHandler::ParseMacList(MacRecord(1, 0, "A") + MacRecord(2, 0, "B")));
    EXPECT_EQ(McuHandler::MacList(), "A;B;");
    EXPECT_EQ(logs.Count("ParseMacList", "Mac size : 0, while lastMacIndex : 1"), 1u);
}

TEST_F(McuHandlerTest, UnfinishedListIsReportedAheadOfTheNext) {
    Net(0x1D, MacRecord(1, 9, "OLD"));  // never completes
    // A record with index 1 does not by itself begin a new list. Index 1 of 1 completes whatever
    // has been collected, so the old text goes out in front; only DiscardMacList prevents that.
    Net(0x1D, MacRecord(1, 1, "NEW"));
    auto calls = Calls("list0");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "OLD;NEW;");
}

// A list cut short (its board removed, or a new chain begun) is dropped: the next list is
// the next board's alone, its record count included.
TEST_F(McuHandlerTest, DiscardedListDoesNotLeadTheNext) {
    Net(0x1D, MacRecord(1, 3, "OLD1") + MacRecord(2, 3, "OLD2"));
    McuHandler::DiscardMacList();  // from another thread, as the wrapper does
    // The old count of 3 has to go with the old texts. If it stayed, index 2 below would not
    // complete the list and nothing would be reported.
    Net(0x1D, MacRecord(1, 2, "NEW1"));
    EXPECT_EQ(Recorder::Get().Count("list0"), 0u);
    Net(0x1D, MacRecord(2, 2, "NEW2"));
    auto calls = Calls("list0");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "NEW1;NEW2;");
    // Only once: the collection after it is an ordinary one.
    Net(0x1D, MacRecord(1, 2, "X"));
    Net(0x1D, MacRecord(2, 2, "Y"));
    ASSERT_EQ(Calls("list0").size(), 2u);
    EXPECT_EQ(Calls("list0")[1].text, "X;Y;");
}

TEST_F(McuHandlerTest, ListThatNeverCompletesStaysBounded) {
    LogCapture logs;
    // Index 1 never equals 100, so no record completes the list. Three records take 57 bytes,
    // which fits the 59 payload bytes a report can hold.
    const std::string report = MacRecord(1, 100, "00-11-22-33-44-55") +
                               MacRecord(1, 100, "00-11-22-33-44-55") +
                               MacRecord(1, 100, "00-11-22-33-44-55");
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(McuHandler::ParseMacList(report));
    // Each record takes 18 bytes, 17 of text and the delimiter. Without a cap, the 3000 records
    // fed here would grow the list to 54000 bytes.
    EXPECT_LE(McuHandler::MacList().size(), McuHandler::kMaxMacRecords * 18u);
    auto texts = logs.Texts("ParseMacList");
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "Mac list never completed, dropped 256 records"),
        texts.end());
}

TEST_F(McuHandlerTest, ShortMacPayloadsAreDefined) {
    LogCapture logs;
    // An empty payload adds no record, not even a delimiter: the list checked below holds only the
    // semicolon of the one-byte payload.
    EXPECT_FALSE(McuHandler::ParseMacList(""));
    // One byte: no count byte (read as 0); the index 0 equals it, the text is empty.
    EXPECT_TRUE(McuHandler::ParseMacList(std::string(1, '\0')));
    EXPECT_EQ(McuHandler::MacList(), ";");
    EXPECT_EQ(logs.Count("ParseMacList", "Mac payload too short: 1"), 1u);
}

TEST_F(McuHandlerTest, OtherMessagesAreIgnoredOrOnlyLogged) {
    LogCapture logs;
    McuHandler* h = McuHandler::Instance();
    h->HandleMcuMessage(0, 0, "");             // the read thread's last call
    h->HandleMcuMessage(0x34, 0x55, "x");      // unknown answer
    h->HandleMcuMessage(0x35, 0x05, "x");      // unknown wake-on-LAN sub-command
    h->HandleMcuMessage(0x35, 0x04, "");       // empty wake-on-LAN state
    h->HandleMcuMessage(0x35, 0x04, "\xFE");   // state -2
    h->HandleMcuMessage(0x2D, 0x01, "aa:bb");  // wake-on-LAN MAC
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuWolInfo", "Wol state response error"), 1u);
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuWolInfo", "Get wol state: -2"), 1u);
    EXPECT_EQ(logs.Count("McuHandler::HandleMcuWolMacInfo", "Get wol mac: aa:bb"), 1u);
    // Of the six messages only the last three log anything; the zero message and the two unknown
    // ones pass silently.
    EXPECT_EQ(logs.Entries().size(), 3u);
    for (const char* name : {"bool0", "code0", "code2_0", "text0", "text2_0", "list0"})
        EXPECT_EQ(Recorder::Get().Count(name), 0u) << name;
}

// The receiver, fed raw reports as the read thread hands them over.
class McuReceiverTest : public McuHandlerTest {
protected:
    void Feed(const mcutest::Report& report) {
        // The length passed is always the full 64 bytes of a report; how much of it is payload is
        // for the receiver to read from the report itself.
        mcu.OnData(reinterpret_cast<const char*>(report.data()), 64);
    }
    // Connects the receiver to the shared handler, so a fed report ends in the fixture's recording
    // slots.
    void Route() {
        mcu.SetOnMessage([](unsigned char c, unsigned char s, const std::string& p) {
            McuHandler::Instance()->HandleMcuMessage(c, s, p);
        });
    }
    Mcu mcu;  // a receiver of its own; never started
};

TEST_F(McuReceiverTest, DecodesAndRoutesReports) {
    Route();
    Feed(mcutest::PlainReport(0x34, 0x11, "192.168.1.50"));
    Feed(mcutest::PlainReport(0x34, 0x07, "\x01"));
    ASSERT_EQ(Recorder::Get().Count("text0"), 1u);
    EXPECT_EQ(Calls("text0")[0].text, "192.168.1.50");
    ASSERT_EQ(Recorder::Get().Count("code0"), 1u);
    EXPECT_EQ(Calls("code0")[0].code, 1);
}

TEST_F(McuReceiverTest, WithoutOnMessageNothingHappens) {
    Feed(mcutest::PlainReport(0x34, 0x11, "192.168.1.50"));
    // The slots are installed here, so a count of 0 shows that the message stopped at the
    // receiver.
    EXPECT_EQ(Recorder::Get().Count("text0"), 0u);
}

TEST_F(McuReceiverTest, NullAndFinalCallsDecodeAsCommandZero) {
    std::vector<int> commands;
    mcu.SetOnMessage([&](unsigned char c, unsigned char s, const std::string& p) {
        commands.push_back(c);
        EXPECT_EQ(s, 0);
        EXPECT_TRUE(p.empty());
    });
    // A null pointer and a real buffer, both with length 0, must each still deliver one message,
    // with command 0, sub-command 0 and an empty payload.
    mcu.OnData(nullptr, 0);
    std::uint8_t zeros[64] = {};
    mcu.OnData(reinterpret_cast<const char*>(zeros), 0);
    EXPECT_EQ(commands, (std::vector<int>{0, 0}));
}

TEST_F(McuReceiverTest, LengthPastTheReportIsCutAndLogged) {
    Route();
    LogCapture logs;
    // The last argument makes the report claim 255 payload bytes. Of its 64 bytes 59 can be
    // payload, so the length is cut to that. The address slot passes on every byte, which makes
    // the cut visible as a length of 59.
    Feed(mcutest::PlainReport(0x34, 0x11, "10.1.1.1", 0xFF));
    auto calls = Calls("text0");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, 59);
    EXPECT_EQ(calls[0].text.substr(0, 8), "10.1.1.1");
    EXPECT_EQ(logs.Count("Mcu::OnData", "payload length 255 runs past the report, cut to 59"), 1u);
}

TEST(McuHandlerInstance, OneHandlerForAllThreads) {
    std::vector<McuHandler*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the joins come before the reads, so the vector
    // needs no lock. The index is captured by value because the loop goes on changing it.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = McuHandler::Instance(); });
    for (auto& t : threads) t.join();
    for (McuHandler* h : seen) EXPECT_EQ(h, McuHandler::Instance());
}

}  // namespace
