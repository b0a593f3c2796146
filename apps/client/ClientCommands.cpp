#include "client/ClientCommands.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "platform/TextUtil.h"

namespace qxclient {
namespace {

using namespace JM_Message;

// Decimal, or hexadecimal after 0x; never octal, so "010" is ten.
bool ParseInt32(const std::string& text, std::int32_t& out) {
    std::size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
    int base = 10;
    if (text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0) {
        base = 16;
        digits += 2;
    }
    if (digits >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[digits])))
        return false;
    long long v = 0;
    if (!platform::ParseWholeNumber(text, INT32_MIN, INT32_MAX, v, base)) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// Members of one class, by their protocol names; each entry sets the member from text.
struct Member {
    const char* name;
    std::function<bool(JMMessageHeader&, const std::string&)> set;
};

template <class T>
Member IntMember(const char* name, std::int32_t T::*field) {
    return {name, [field](JMMessageHeader& m, const std::string& v) {
                auto* t = dynamic_cast<T*>(&m);
                return t != nullptr && ParseInt32(v, t->*field);
            }};
}

template <class T>
Member TextMember(const char* name, std::string T::*field) {
    return {name, [field](JMMessageHeader& m, const std::string& v) {
                auto* t = dynamic_cast<T*>(&m);
                if (t == nullptr) return false;
                t->*field = v;
                return true;
            }};
}

const std::vector<Member>& Members() {
    static const std::vector<Member> members = {
        IntMember<JMMessageHeader>("echoId", &JMMessageHeader::echoId),
        TextMember<JMMessageHeader>("note", &JMMessageHeader::note),
        TextMember<JMMessageHeader>("echoText", &JMMessageHeader::echoText),
        IntMember<JMResponseMessage>("result", &JMResponseMessage::result),
        TextMember<JMResponseMessage>("resultText", &JMResponseMessage::resultText),
        IntMember<MirrorResponseMessage>("reserved1", &MirrorResponseMessage::reserved1),
        IntMember<MirrorResponseMessage>("reserved2", &MirrorResponseMessage::reserved2),
        IntMember<AirplayResponseMessage>("port", &AirplayResponseMessage::port),
        TextMember<AirplayResponseMessage>("deviceName", &AirplayResponseMessage::deviceName),
        TextMember<AirplayResponseMessage>("deviceId", &AirplayResponseMessage::deviceId),
        TextMember<AirplayResponseMessage>("model", &AirplayResponseMessage::model),
        TextMember<AirplayResponseMessage>("features", &AirplayResponseMessage::features),
        IntMember<AirplayStatusMessage>("status", &AirplayStatusMessage::status),
        TextMember<AirplayStatusMessage>("detail", &AirplayStatusMessage::detail),
        TextMember<JMSessionMessage>("sessionText", &JMSessionMessage::sessionText),
        IntMember<JMSessionMessage>("sessionValue", &JMSessionMessage::sessionValue),
        TextMember<HandsharkReqMessage>("serverName", &HandsharkReqMessage::serverName),
        TextMember<HandsharkReqMessage>("serverVersion", &HandsharkReqMessage::serverVersion),
        IntMember<HandsharkRspMessage>("major", &HandsharkRspMessage::major),
        IntMember<HandsharkRspMessage>("minor", &HandsharkRspMessage::minor),
        IntMember<HandsharkRspMessage>("patch", &HandsharkRspMessage::patch),
        IntMember<HandsharkRspMessage>("build", &HandsharkRspMessage::build),
        TextMember<HandsharkRspMessage>("clientName", &HandsharkRspMessage::clientName),
        IntMember<ScreenReslutionMessage>("width", &ScreenReslutionMessage::width),
        IntMember<ScreenReslutionMessage>("height", &ScreenReslutionMessage::height),
        IntMember<ScreenOrientationMessage>("orientation", &ScreenOrientationMessage::orientation),
        IntMember<SendResponseMessage>("sendResult", &SendResponseMessage::sendResult),
    };
    return members;
}

std::string ClassName(const JMMessageHeader& m) {
    if (dynamic_cast<const MirrorResponseMessage*>(&m)) return "MirrorResponseMessage";
    if (dynamic_cast<const AirplayResponseMessage*>(&m)) return "AirplayResponseMessage";
    if (dynamic_cast<const JMResponseMessage*>(&m)) return "JMResponseMessage";
    if (dynamic_cast<const AirplayStatusMessage*>(&m)) return "AirplayStatusMessage";
    if (dynamic_cast<const JMSessionMessage*>(&m)) return "JMSessionMessage";
    if (dynamic_cast<const HandsharkReqMessage*>(&m)) return "HandsharkReqMessage";
    if (dynamic_cast<const HandsharkRspMessage*>(&m)) return "HandsharkRspMessage";
    if (dynamic_cast<const ScreenOrientationMessage*>(&m)) return "ScreenOrientationMessage";
    if (dynamic_cast<const ScreenReslutionMessage*>(&m)) return "ScreenReslutionMessage";
    if (dynamic_cast<const SendResponseMessage*>(&m)) return "SendResponseMessage";
    return "JMMessageHeader";
}

std::string Quote(const std::string& s) {
    return "\"" + JsonEscape(s) + "\"";
}

void AppendItems(std::ostringstream& out, const std::vector<JMNetworkItem>& items) {
    out << " networks=[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out << ", ";
        out << "{" << items[i].type << " " << Quote(items[i].ip) << " " << Quote(items[i].name)
            << "}";
    }
    out << "]";
}

const char* KindName(int type) {
    switch (type) {
        case 0:
            return "wired";
        case 1:
            return "wireless";
        case -1:
            return "board";
        default:
            return "other";
    }
}

}  // namespace

bool SetField(JMMessageHeader& message, const std::string& name, const std::string& value,
              std::string& error) {
    if (name == "type") {
        error = "the type code is given by the command, not as a field";
        return false;
    }
    for (const auto& member : Members()) {
        if (name != member.name) continue;
        if (member.set(message, value)) return true;
        error = "cannot set " + name + "=" + value + " on " + ClassName(message);
        return false;
    }
    error = "unknown field " + name;
    return false;
}

std::string Describe(const JMMessageHeader& m) {
    std::ostringstream out;
    out << ClassName(m) << "(" << m.type << ") echoId=" << m.echoId << " note=" << Quote(m.note)
        << " echoText=" << Quote(m.echoText);
    if (auto* r = dynamic_cast<const JMResponseMessage*>(&m))
        out << " result=" << r->result << " resultText=" << Quote(r->resultText);
    if (auto* r = dynamic_cast<const MirrorResponseMessage*>(&m)) {
        out << " reserved1=" << r->reserved1 << " reserved2=" << r->reserved2;
        AppendItems(out, r->networks);
    }
    if (auto* r = dynamic_cast<const AirplayResponseMessage*>(&m)) {
        out << " port=" << r->port;
        AppendItems(out, r->networks);
        out << " deviceName=" << Quote(r->deviceName) << " deviceId=" << Quote(r->deviceId)
            << " model=" << Quote(r->model) << " features=" << Quote(r->features);
    }
    if (auto* s = dynamic_cast<const AirplayStatusMessage*>(&m))
        out << " status=" << s->status << " detail=" << Quote(s->detail);
    if (auto* s = dynamic_cast<const JMSessionMessage*>(&m))
        out << " sessionText=" << Quote(s->sessionText) << " sessionValue=" << s->sessionValue;
    if (auto* h = dynamic_cast<const HandsharkReqMessage*>(&m))
        out << " serverName=" << Quote(h->serverName)
            << " serverVersion=" << Quote(h->serverVersion);
    if (auto* h = dynamic_cast<const HandsharkRspMessage*>(&m))
        out << " version=" << h->major << "." << h->minor << "." << h->patch << "." << h->build
            << " clientName=" << Quote(h->clientName);
    if (auto* s = dynamic_cast<const ScreenReslutionMessage*>(&m))
        out << " width=" << s->width << " height=" << s->height;
    if (auto* s = dynamic_cast<const ScreenOrientationMessage*>(&m))
        out << " orientation=" << s->orientation;
    if (auto* s = dynamic_cast<const SendResponseMessage*>(&m))
        out << " sendResult=" << s->sendResult;
    return out.str();
}

namespace {

void AppendItemsJson(std::ostringstream& out, const std::vector<JMNetworkItem>& items) {
    out << ",\"networks\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        out << (i ? "," : "") << "{\"type\":" << item.type << ",\"ip\":" << Quote(item.ip)
            << ",\"name\":" << Quote(item.name) << "}";
    }
    out << "]";
}

}  // namespace

std::string DescribeJson(const JMMessageHeader& m) {
    std::ostringstream out;
    out << "{\"class\":\"" << ClassName(m) << "\",\"type\":" << m.type << ",\"echoId\":" << m.echoId
        << ",\"note\":" << Quote(m.note) << ",\"echoText\":" << Quote(m.echoText);
    if (auto* r = dynamic_cast<const JMResponseMessage*>(&m))
        out << ",\"result\":" << r->result << ",\"resultText\":" << Quote(r->resultText);
    if (auto* r = dynamic_cast<const MirrorResponseMessage*>(&m)) {
        out << ",\"reserved1\":" << r->reserved1 << ",\"reserved2\":" << r->reserved2;
        AppendItemsJson(out, r->networks);
    }
    if (auto* r = dynamic_cast<const AirplayResponseMessage*>(&m)) {
        out << ",\"port\":" << r->port;
        AppendItemsJson(out, r->networks);
        out << ",\"deviceName\":" << Quote(r->deviceName) << ",\"deviceId\":" << Quote(r->deviceId)
            << ",\"model\":" << Quote(r->model) << ",\"features\":" << Quote(r->features);
    }
    if (auto* s = dynamic_cast<const AirplayStatusMessage*>(&m))
        out << ",\"status\":" << s->status << ",\"detail\":" << Quote(s->detail);
    if (auto* s = dynamic_cast<const JMSessionMessage*>(&m))
        out << ",\"sessionText\":" << Quote(s->sessionText)
            << ",\"sessionValue\":" << s->sessionValue;
    if (auto* h = dynamic_cast<const HandsharkReqMessage*>(&m))
        out << ",\"serverName\":" << Quote(h->serverName)
            << ",\"serverVersion\":" << Quote(h->serverVersion);
    if (auto* h = dynamic_cast<const HandsharkRspMessage*>(&m))
        out << ",\"major\":" << h->major << ",\"minor\":" << h->minor << ",\"patch\":" << h->patch
            << ",\"build\":" << h->build << ",\"clientName\":" << Quote(h->clientName);
    if (auto* s = dynamic_cast<const ScreenReslutionMessage*>(&m))
        out << ",\"width\":" << s->width << ",\"height\":" << s->height;
    if (auto* s = dynamic_cast<const ScreenOrientationMessage*>(&m))
        out << ",\"orientation\":" << s->orientation;
    if (auto* s = dynamic_cast<const SendResponseMessage*>(&m))
        out << ",\"sendResult\":" << s->sendResult;
    out << "}";
    return out.str();
}

std::string FormatNetworkTable(const MirrorResponseMessage& reply) {
    std::ostringstream out;
    out << "result: " << reply.result << " (" << Printable(reply.resultText) << ")\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-5s %-9s %-16s %s\n", "TYPE", "KIND", "ADDRESS", "NAME");
    out << line;
    for (const auto& item : reply.networks) {
        std::snprintf(line, sizeof line, "%-5d %-9s %-16s ", item.type, KindName(item.type),
                      Printable(item.ip).c_str());
        out << line << Printable(item.name) << "\n";
    }
    return out.str();
}

bool HasBoardRecord(const MirrorResponseMessage& reply) {
    for (const auto& item : reply.networks)
        if (item.type == -1) return true;
    return false;
}

std::string FormatNetworkJson(const MirrorResponseMessage& reply) {
    std::ostringstream out;
    out << "{\"result\":" << reply.result << ",\"resultText\":" << Quote(reply.resultText)
        << ",\"echoId\":" << reply.echoId << ",\"echoText\":" << Quote(reply.echoText);
    AppendItemsJson(out, reply.networks);
    out << "}";
    return out.str();
}

std::string FormatHostTable(const std::vector<FoundHost>& hosts) {
    std::vector<std::string> names;
    std::size_t nameWidth = 4, addressWidth = 7;
    for (const auto& h : hosts) {
        names.push_back(Printable(h.name));
        nameWidth = std::max(nameWidth, names.back().size());
        addressWidth = std::max(addressWidth, Printable(h.address).size());
    }
    std::ostringstream out;
    char line[64];
    auto row = [&](const std::string& name, const std::string& address, const std::string& port,
                   const std::string& txt) {
        out << name << std::string(nameWidth - name.size() + 2, ' ') << address
            << std::string(addressWidth - address.size() + 2, ' ');
        std::snprintf(line, sizeof line, "%-5s  ", port.c_str());
        std::string tail = line + txt;
        tail.erase(tail.find_last_not_of(' ') + 1);
        out << tail << "\n";
    };
    row("NAME", "ADDRESS", "PORT", "TXT");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::string txt;
        for (const auto& t : hosts[i].txt) txt += (txt.empty() ? "" : " ") + Printable(t);
        row(names[i], Printable(hosts[i].address), std::to_string(hosts[i].port), txt);
    }
    return out.str();
}

std::string FormatHostJson(const std::vector<FoundHost>& hosts) {
    std::ostringstream out;
    out << "{\"hosts\":[";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const FoundHost& h = hosts[i];
        out << (i ? "," : "") << "{\"name\":" << Quote(h.name)
            << ",\"address\":" << Quote(h.address) << ",\"port\":" << h.port
            << ",\"interface\":" << Quote(h.interface) << ",\"txt\":[";
        for (std::size_t t = 0; t < h.txt.size(); ++t) out << (t ? "," : "") << Quote(h.txt[t]);
        out << "]}";
    }
    out << "]}";
    return out.str();
}

}  // namespace qxclient
