// qxmp-client's message building and printing: fields set from the command line, the
// one-line description of a frame, and the network-information reply as a table and as JSON.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/ClientCommands.h"
#include "message/JMProtocolSdk.h"
#include "platform/scenario/Json.h"

namespace qxclient {
namespace {

using namespace JM_Message;

std::shared_ptr<MirrorResponseMessage> Reply() {
    auto r = std::make_shared<MirrorResponseMessage>();
    r->type = 852;
    r->echoId = 7;
    r->echoText = "req-7";
    r->result = 1;
    r->resultText = "get network info success";
    r->networks = {{-1, "192.168.1.50", "BoardNet"},
                   {0, "192.168.1.10", "office.example"},
                   {1, "10.0.0.23", "OfficeWiFi"},
                   {5, "", ""}};
    return r;
}

TEST(ClientCommandsTest, SetFieldByProtocolName) {
    struct Case {
        std::int32_t type;
        std::string name, value;
        bool ok;
        std::string error;  // when not ok
    };
    const Case cases[] = {
        {801, "width", "1920", true, ""},
        {801, "height", "-5", true, ""},
        {801, "width", "0x10", true, ""},
        {801, "width", "010", true, ""},  // decimal, not octal
        {801, "width", "2147483647", true, ""},
        {801, "width", "-2147483648", true, ""},
        {801, "width", "2147483648", false,
         "cannot set width=2147483648 on ScreenReslutionMessage"},
        {801, "width", "12abc", false, "cannot set width=12abc on ScreenReslutionMessage"},
        {801, "width", "", false, "cannot set width= on ScreenReslutionMessage"},
        {801, "width", "0x", false, "cannot set width=0x on ScreenReslutionMessage"},
        {801, "width", " 5", false, "cannot set width= 5 on ScreenReslutionMessage"},
        {801, "note", "hello world", true, ""},
        {801, "echoId", "42", true, ""},
        {801, "serverName", "x", false, "cannot set serverName=x on ScreenReslutionMessage"},
        {851, "colour", "red", false, "unknown field colour"},
        {851, "type", "852", false, "the type code is given by the command, not as a field"},
        {1, "serverName", "qxmp-host", true, ""},
        {3, "major", "2", true, ""},
        {803, "sessionText", "abc", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.name + "=" + c.value);
        auto m = JMProtocolSdk::CreateMessage(c.type);
        ASSERT_TRUE(m);
        std::string error;
        EXPECT_EQ(SetField(*m, c.name, c.value, error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
        }
    }

    auto m = JMProtocolSdk::CreateMessage(801);
    std::string error;
    ASSERT_TRUE(SetField(*m, "width", "010", error));
    ASSERT_TRUE(SetField(*m, "height", "0x10", error));
    ASSERT_TRUE(SetField(*m, "note", "n", error));
    auto* s = dynamic_cast<ScreenReslutionMessage*>(m.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 10);
    EXPECT_EQ(s->height, 16);
    EXPECT_EQ(s->note, "n");
    EXPECT_EQ(s->type, 801);  // never touched by a field
}

TEST(ClientCommandsTest, DescribeShowsClassAndEveryMember) {
    EXPECT_EQ(
        Describe(*Reply()),
        "MirrorResponseMessage(852) echoId=7 note=\"\" echoText=\"req-7\" result=1 "
        "resultText=\"get network info success\" reserved1=0 reserved2=0 "
        "networks=[{-1 \"192.168.1.50\" \"BoardNet\"}, {0 \"192.168.1.10\" \"office.example\"}, "
        "{1 \"10.0.0.23\" \"OfficeWiFi\"}, {5 \"\" \"\"}]");

    HandsharkRspMessage h;
    h.type = 3;
    h.major = 2, h.minor = 1, h.patch = 0, h.build = 7;
    h.clientName = "app \"x\"";
    EXPECT_EQ(Describe(h),
              "HandsharkRspMessage(3) echoId=0 note=\"\" echoText=\"\" version=2.1.0.7 "
              "clientName=\"app \\\"x\\\"\"");

    JMMessageHeader plain;
    plain.type = 999;
    plain.note = "line\nbreak";
    EXPECT_EQ(Describe(plain), "JMMessageHeader(999) echoId=0 note=\"line\\nbreak\" echoText=\"\"");
}

// Every class built from command-line fields (every settable member of it set) and printed
// both ways: the printed text of each class, member order and labels included, stays as it is.
TEST(ClientCommandsTest, EveryClassFromFieldsAndPrinted) {
    struct Case {
        std::int32_t type;
        std::vector<std::pair<std::string, std::string>> fields;
        bool withNetworks;  // networks are no field; the case fills them directly
        std::string text, json;
    };
    const std::vector<std::pair<std::string, std::string>> header = {
        {"echoId", "-5"}, {"note", "n\t\"1\""}, {"echoText", "e\\2"}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        auto all = header;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {900, with({}), false, R"(JMMessageHeader(900) echoId=-5 note="n\t\"1\"" echoText="e\\2")",
         R"({"class":"JMMessageHeader","type":900,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2"})"},
        {804, with({{"result", "-7"}, {"resultText", "denied"}}), false,
         R"(JMResponseMessage(804) echoId=-5 note="n\t\"1\"" echoText="e\\2" result=-7 resultText="denied")",
         R"({"class":"JMResponseMessage","type":804,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","result":-7,"resultText":"denied"})"},
        {852,
         with({{"result", "1"}, {"resultText", "ok"}, {"reserved1", "11"}, {"reserved2", "-12"}}),
         true,
         R"(MirrorResponseMessage(852) echoId=-5 note="n\t\"1\"" echoText="e\\2" result=1 resultText="ok" reserved1=11 reserved2=-12 networks=[{0 "192.168.1.20" "Eth\u001b"}, {-1 "172.16.5.9" ""}])",
         R"({"class":"MirrorResponseMessage","type":852,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","result":1,"resultText":"ok","reserved1":11,"reserved2":-12,"networks":[{"type":0,"ip":"192.168.1.20","name":"Eth\u001b"},{"type":-1,"ip":"172.16.5.9","name":""}]})"},
        {832,
         with({{"result", "2"},
               {"resultText", "r"},
               {"port", "7000"},
               {"deviceName", "Room \xE4\xB8\xAD"},
               {"deviceId", "AA:BB"},
               {"model", "AppleTV3,2"},
               {"features", "0x5A7FFFF7,0x1E"}}),
         true,
         R"(AirplayResponseMessage(832) echoId=-5 note="n\t\"1\"" echoText="e\\2" result=2 resultText="r" port=7000 networks=[{0 "192.168.1.20" "Eth\u001b"}, {-1 "172.16.5.9" ""}] deviceName="Room )"
         "\xE4\xB8\xAD"
         R"(" deviceId="AA:BB" model="AppleTV3,2" features="0x5A7FFFF7,0x1E")",
         R"({"class":"AirplayResponseMessage","type":832,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","result":2,"resultText":"r","port":7000,"networks":[{"type":0,"ip":"192.168.1.20","name":"Eth\u001b"},{"type":-1,"ip":"172.16.5.9","name":""}],"deviceName":"Room )"
         "\xE4\xB8\xAD"
         R"(","deviceId":"AA:BB","model":"AppleTV3,2","features":"0x5A7FFFF7,0x1E"})"},
        {833, with({{"status", "3"}, {"detail", "mirroring"}}), false,
         R"(AirplayStatusMessage(833) echoId=-5 note="n\t\"1\"" echoText="e\\2" status=3 detail="mirroring")",
         R"({"class":"AirplayStatusMessage","type":833,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","status":3,"detail":"mirroring"})"},
        {851, with({{"sessionText", "all"}, {"sessionValue", "-1"}}), false,
         R"(JMSessionMessage(851) echoId=-5 note="n\t\"1\"" echoText="e\\2" sessionText="all" sessionValue=-1)",
         R"({"class":"JMSessionMessage","type":851,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","sessionText":"all","sessionValue":-1})"},
        {1, with({{"serverName", "QXMediaPlayService"}, {"serverVersion", "1.0.3"}}), false,
         R"(HandsharkReqMessage(1) echoId=-5 note="n\t\"1\"" echoText="e\\2" serverName="QXMediaPlayService" serverVersion="1.0.3")",
         R"({"class":"HandsharkReqMessage","type":1,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","serverName":"QXMediaPlayService","serverVersion":"1.0.3"})"},
        {3,
         with({{"major", "2"},
               {"minor", "1"},
               {"patch", "-3"},
               {"build", "2147483647"},
               {"clientName", "phone"}}),
         false,
         R"(HandsharkRspMessage(3) echoId=-5 note="n\t\"1\"" echoText="e\\2" version=2.1.-3.2147483647 clientName="phone")",
         R"({"class":"HandsharkRspMessage","type":3,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","major":2,"minor":1,"patch":-3,"build":2147483647,"clientName":"phone"})"},
        {811, with({{"width", "1920"}, {"height", "1080"}}), false,
         R"(ScreenReslutionMessage(811) echoId=-5 note="n\t\"1\"" echoText="e\\2" width=1920 height=1080)",
         R"({"class":"ScreenReslutionMessage","type":811,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","width":1920,"height":1080})"},
        {802, with({{"width", "1080"}, {"height", "2400"}, {"orientation", "270"}}), false,
         R"(ScreenOrientationMessage(802) echoId=-5 note="n\t\"1\"" echoText="e\\2" width=1080 height=2400 orientation=270)",
         R"({"class":"ScreenOrientationMessage","type":802,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","width":1080,"height":2400,"orientation":270})"},
        {20, with({{"sendResult", "-2147483648"}}), false,
         R"(SendResponseMessage(20) echoId=-5 note="n\t\"1\"" echoText="e\\2" sendResult=-2147483648)",
         R"({"class":"SendResponseMessage","type":20,"echoId":-5,"note":"n\t\"1\"","echoText":"e\\2","sendResult":-2147483648})"},
    };
    const std::vector<JMNetworkItem> items = {{0, "192.168.1.20", "Eth\x1b"},
                                              {-1, "172.16.5.9", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto m = JMProtocolSdk::CreateMessage(c.type);
        ASSERT_TRUE(m);
        m->type = c.type;
        for (const auto& [name, value] : c.fields) {
            std::string error;
            EXPECT_TRUE(SetField(*m, name, value, error)) << name << ": " << error;
        }
        if (c.withNetworks) {
            if (auto* r = dynamic_cast<MirrorResponseMessage*>(m.get())) r->networks = items;
            if (auto* r = dynamic_cast<AirplayResponseMessage*>(m.get())) r->networks = items;
        }
        EXPECT_EQ(Describe(*m), c.text);
        EXPECT_EQ(DescribeJson(*m), c.json);
    }

    // The network list is no field of the command line.
    auto m = JMProtocolSdk::CreateMessage(852);
    std::string error;
    EXPECT_FALSE(SetField(*m, "networks", "[]", error));
    EXPECT_EQ(error, "unknown field networks");
}

TEST(ClientCommandsTest, NetworkTable) {
    EXPECT_EQ(FormatNetworkTable(*Reply()),
              "result: 1 (get network info success)\n"
              "TYPE  KIND      ADDRESS          NAME\n"
              "-1    board     192.168.1.50     BoardNet\n"
              "0     wired     192.168.1.10     office.example\n"
              "1     wireless  10.0.0.23        OfficeWiFi\n"
              "5     other                      \n");

    MirrorResponseMessage empty;
    empty.result = -100;
    EXPECT_EQ(FormatNetworkTable(empty),
              "result: -100 ()\n"
              "TYPE  KIND      ADDRESS          NAME\n");
}

TEST(ClientCommandsTest, NetworkTableNeverHandsControlBytesToTheTerminal) {
    MirrorResponseMessage r;
    r.resultText = "ok\x1b[2J";
    r.networks = {{1, "10.0.0.1\r", "Evil\x1b]0;title\x07\\Net\x7f caf\xC3\xA9"}};
    const std::string table = FormatNetworkTable(r);
    EXPECT_EQ(table.rfind("result: 0 (ok\\x1b[2J)\n", 0), 0u) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_EQ(table.find('\r'), std::string::npos);
    EXPECT_NE(
        table.find(
            "1     wireless  10.0.0.1\\x0d     Evil\\x1b]0;title\\x07\\\\Net\\x7f caf\xC3\xA9\n"),
        std::string::npos)
        << table;
}

// Every class as one JSON object with its members by their protocol names, and texts that a
// strict JSON reader takes back whatever their bytes.
TEST(ClientCommandsTest, DescribeJsonNamesEveryMember) {
    HandsharkRspMessage reply;
    reply.type = 3;
    reply.major = 2;
    reply.build = 7;
    reply.clientName = "app\x1b";
    EXPECT_EQ(DescribeJson(reply),
              R"({"class":"HandsharkRspMessage","type":3,"echoId":0,"note":"","echoText":"",)"
              R"("major":2,"minor":0,"patch":0,"build":7,"clientName":"app\u001b"})");
    AirplayResponseMessage airplay;
    airplay.type = 832;
    airplay.result = 1;
    airplay.port = 7000;
    airplay.networks = {{0, "192.168.1.10", "\xFF"}};
    airplay.deviceName = "tv";
    platform::scenario::JsonValue v;
    std::string error;
    ASSERT_TRUE(platform::scenario::ParseJson(DescribeJson(airplay), v, error))
        << error << "\n"
        << DescribeJson(airplay);
    EXPECT_EQ(v.Find("class")->text, "AirplayResponseMessage");
    EXPECT_EQ(v.Find("port")->number, 7000);
    EXPECT_EQ(v.Find("deviceName")->text, "tv");
    EXPECT_EQ(v.Find("networks")->items.at(0).Find("name")->text, "\xEF\xBF\xBD");
    EXPECT_NE(v.Find("features"), nullptr);
}

TEST(ClientCommandsTest, NetworkJsonIsValidJsonWithEveryRecord) {
    EXPECT_EQ(FormatNetworkJson(*Reply()),
              "{\"result\":1,\"resultText\":\"get network info "
              "success\",\"echoId\":7,\"echoText\":\"req-7\","
              "\"networks\":[{\"type\":-1,\"ip\":\"192.168.1.50\",\"name\":\"BoardNet\"},"
              "{\"type\":0,\"ip\":\"192.168.1.10\",\"name\":\"office.example\"},"
              "{\"type\":1,\"ip\":\"10.0.0.23\",\"name\":\"OfficeWiFi\"},"
              "{\"type\":5,\"ip\":\"\",\"name\":\"\"}]}");

    // Whatever bytes the names carry, a strict JSON reader takes the output back.
    MirrorResponseMessage r;
    r.resultText = "quote\" back\\ tab\t nul";
    r.resultText += '\0';
    r.networks = {{1, "\xFF\xFE", "caf\xC3\xA9 \xE2\x82 \x01"}};
    platform::scenario::JsonValue v;
    std::string error;
    ASSERT_TRUE(platform::scenario::ParseJson(FormatNetworkJson(r), v, error))
        << error << "\n"
        << FormatNetworkJson(r);
    ASSERT_NE(v.Find("resultText"), nullptr);
    EXPECT_EQ(v.Find("resultText")->text, r.resultText);
    const platform::scenario::JsonValue* item = &v.Find("networks")->items.at(0);
    EXPECT_EQ(item->Find("ip")->text, "\xEF\xBF\xBD\xEF\xBF\xBD");  // two U+FFFD
    EXPECT_EQ(item->Find("name")->text, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD \x01");
}

TEST(ClientCommandsTest, JsonEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\"\\", "\\\"\\\\"},
        {"\n\r\t", "\\n\\r\\t"},
        {std::string("\0\x1f", 2), "\\u0000\\u001f"},
        {"/\x7f", "/\x7f"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x80", "\\ufffd"},
        {"\xC3", "\\ufffd"},                                   // cut short at the end
        {"\xC3x", "\\ufffdx"},                                 // cut short before another character
        {"\xE2\x82", "\\ufffd\\ufffd"},                        // each stray byte replaced
        {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong
        {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // encoded surrogate
        {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(JsonEscape(in), out);
    }
}

TEST(ClientCommandsTest, BoardRecordIsTypeMinusOne) {
    auto r = Reply();
    EXPECT_TRUE(HasBoardRecord(*r));
    r->networks.erase(r->networks.begin());
    EXPECT_FALSE(HasBoardRecord(*r));
    EXPECT_FALSE(HasBoardRecord(MirrorResponseMessage{}));
}

}  // namespace
}  // namespace qxclient
