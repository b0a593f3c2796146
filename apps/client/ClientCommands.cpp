#include "client/ClientCommands.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "message/JMMessageMembers.h"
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

std::string ClassName(const JMMessageHeader& m) {
    return codec::ClassName(codec::ClassOf(m));
}

// Sets the member named `name` from text, when the class walked has one.
class FieldSetter {
public:
    FieldSetter(const std::string& name, const std::string& value) : name_(name), value_(value) {}
    void I32(std::int32_t& v, const char* field) {
        if (name_ != field) return;
        found_ = true;
        set_ = ParseInt32(value_, v);
    }
    void Text(std::string& v, const char* field) {
        if (name_ != field) return;
        found_ = true;
        set_ = true;
        v = value_;
    }
    void Items(std::vector<JMNetworkItem>&, const char*) {}  // no field of the command line
    bool Found() const { return found_; }
    bool Set() const { return set_; }

private:
    const std::string& name_;
    const std::string& value_;
    bool found_ = false;
    bool set_ = false;
};

// Whether some class has a member `name` that a field sets.
bool AnyClassHasField(const std::string& name) {
    const std::string value;
    bool found = false;
    codec::ForEachClass([&](codec::MessageClass, auto tag) {
        typename decltype(tag)::type sample;
        FieldSetter probe(name, value);
        codec::Visit(probe, sample);
        found = found || probe.Found();
    });
    return found;
}

std::string Quote(const std::string& s) {
    return "\"" + JsonEscape(s) + "\"";
}

void AppendItems(std::ostringstream& out, const char* field,
                 const std::vector<JMNetworkItem>& items) {
    out << " " << field << "=[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out << ", ";
        out << "{" << items[i].type << " " << Quote(items[i].ip) << " " << Quote(items[i].name)
            << "}";
    }
    out << "]";
}

void AppendItemsJson(std::ostringstream& out, const char* field,
                     const std::vector<JMNetworkItem>& items) {
    out << ",\"" << field << "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        out << (i ? "," : "") << "{\"type\":" << item.type << ",\"ip\":" << Quote(item.ip)
            << ",\"name\":" << Quote(item.name) << "}";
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
    FieldSetter setter(name, value);
    codec::VisitMembers(setter, message);
    if (setter.Set()) return true;
    if (setter.Found() || AnyClassHasField(name)) {
        error = "cannot set " + name + "=" + value + " on " + ClassName(message);
        return false;
    }
    error = "unknown field " + name;
    return false;
}

namespace {

// Prints the members it is shown, as " name=value" or as JSON's ,"name":value. The type code
// is not among them: it comes first, beside the class.
class MemberPrinter {
public:
    MemberPrinter(std::ostringstream& out, codec::MessageClass cls, bool json)
        : out_(out), cls_(cls), json_(json) {}
    void I32(const std::int32_t& v, const char* field) {
        if (std::strcmp(field, "type") == 0) return;
        const int part = json_ ? -1 : VersionPart(field);
        if (part < 0)
            Label(field);
        else
            out_ << (part == 0 ? " version=" : ".");
        out_ << v;
    }
    void Text(const std::string& s, const char* field) {
        Label(field);
        out_ << Quote(s);
    }
    void Items(const std::vector<JMNetworkItem>& items, const char* field) {
        json_ ? AppendItemsJson(out_, field, items) : AppendItems(out_, field, items);
    }

private:
    // The one place where the text differs from the walk: the handshake reply's version,
    // four numbers in a row, shows as one "version=major.minor.patch.build" (JSON keeps the
    // four). Which of the four `field` is, or -1.
    int VersionPart(const char* field) const {
        static const char* const kVersion[] = {"major", "minor", "patch", "build"};
        if (cls_ != codec::MessageClass::HandsharkRsp) return -1;
        for (int i = 0; i < 4; ++i)
            if (std::strcmp(field, kVersion[i]) == 0) return i;
        return -1;
    }
    void Label(const char* field) {
        if (json_)
            out_ << ",\"" << field << "\":";
        else
            out_ << " " << field << "=";
    }

    std::ostringstream& out_;
    codec::MessageClass cls_;
    bool json_;
};

}  // namespace

std::string Describe(const JMMessageHeader& m) {
    const codec::MessageClass cls = codec::ClassOf(m);
    std::ostringstream out;
    out << codec::ClassName(cls) << "(" << m.type << ")";
    MemberPrinter printer(out, cls, /*json=*/false);
    codec::VisitMembers(printer, m);
    return out.str();
}

std::string DescribeJson(const JMMessageHeader& m) {
    const codec::MessageClass cls = codec::ClassOf(m);
    std::ostringstream out;
    out << "{\"class\":\"" << codec::ClassName(cls) << "\",\"type\":" << m.type;
    MemberPrinter printer(out, cls, /*json=*/true);
    codec::VisitMembers(printer, m);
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
    AppendItemsJson(out, "networks", reply.networks);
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
