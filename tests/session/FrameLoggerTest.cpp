// The one-line form of every frame in and out.
#include <gtest/gtest.h>

#include "common/GlogCapture.h"
#include "message/JMMessage.h"
#include "session/QXFrameLogger.h"

using JM_Message::JMMessageHeader;

namespace {

std::shared_ptr<JMMessageHeader> Message(int type, const std::string& note) {
    auto m = std::make_shared<JMMessageHeader>();
    m->type = type;
    m->note = note;
    return m;
}

TEST(FrameLogger, WritesDirectionPeerTypeAndNote) {
    struct Case {
        bool received;
        std::string ip;
        int type;
        std::string note;
        std::string text;
    };
    const Case cases[] = {
        {true, "10.0.0.5", 851, "", "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)"},
        {false, "10.0.0.5", 852, "", "FrameLogger::LogSendedFrame: \nSend <10.0.0.5>(852)"},
        {true, "192.168.1.20", -7, "hello",
         "FrameLogger::LogReceivedFrame: \nRecv <192.168.1.20>(-7)hello"},
        // A client's note cannot break the line or forge one: control bytes and the
        // backslash are escaped, the layout's own leading line break stays.
        {false, "", 1, "a b\nc", "FrameLogger::LogSendedFrame: \nSend <>(1)a b\\x0ac"},
        {true, "10.0.0.5", 851, "x\r\nE1222 19:00:00.000000 1 Fake.cpp:1] forged",
         "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)x\\x0d\\x0aE1222 19:00:00.000000 1 "
         "Fake.cpp:1] forged"},
        {true, "10.0.0.5", 851, std::string("\t\\x0a\x7f\0end", 10) + "\xc3\xa9",
         "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)\\x09\\\\x0a\\x7f\\x00end\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        test::GlogCapture logs;
        if (c.received) {
            FrameLogger::LogReceivedFrame(c.ip, Message(c.type, c.note));
        } else {
            FrameLogger::LogSendedFrame(c.ip, Message(c.type, c.note));
        }
        const auto lines = logs.All();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_EQ(lines[0].severity, google::GLOG_INFO);
        EXPECT_EQ(lines[0].file, "QXFrameLogger.cpp");
    }
}

TEST(FrameLogger, EmptyMessageWritesNothing) {
    test::GlogCapture logs;
    FrameLogger::LogReceivedFrame("10.0.0.5", nullptr);
    FrameLogger::LogSendedFrame("10.0.0.5", nullptr);
    EXPECT_TRUE(logs.All().empty());
}

}  // namespace
