/*
 * Reads a scenario file, checks it, then sets up a simulated network and HID board and plays timed
 * changes on them. FromText has Parse check adapters, then the MCU, then events; the JSON entries
 * are kept and applied later by the functions that first tried them on scratch objects. ApplyStart
 * builds the starting world, Start launches a thread in RunEvents, and Stop ends and joins it.
 * mutex_ guards stop_ and mcuPaths_; answers_ and the wireless lists are used without it, first
 * while loading, then on the event thread.
 */
#include "platform/scenario/ScenarioRunner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/LogRoute.h"
#include "platform/Mutex.h"
#include "platform/ThreadLaunch.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimNetwork.h"

namespace platform {
namespace scenario {
namespace {

namespace net = platform::net;
using platform::sim::SimHid;
using platform::sim::SimHidFunction;
using platform::sim::SimMcu;
using platform::sim::SimNetwork;

constexpr std::uint32_t kTypeEthernet = 6;
constexpr std::uint32_t kTypeIeee80211 = 71;
constexpr std::uint32_t kStatusOperational = 5;
constexpr std::uint32_t kWlanConnected = 1;
constexpr std::uint32_t kWlanDisconnected = 4;
constexpr std::size_t kSsidMaxBytes = 32;
constexpr std::size_t kMcuMacTextMax = 17;  // the text field of one MAC record
// 24 hours, 86400000 ms: the highest atMs an event may have.
constexpr long long kLatestEventMs = 24LL * 3600 * 1000;
constexpr std::size_t kHostMcuRequestRecord = 64;

// Members each kind of object may have.
const std::initializer_list<const char*> kTopMembers = {"description", "adapters", "mcu", "events"};
// Also the members of add-adapter and set-adapter events, beside atMs and action. A new member
// must be listed here and read in ApplyAdapterFields or its helpers; a name missing here is
// refused as unknown.
const std::initializer_list<const char*> kAdapterMembers = {
    "index",    "name",        "type",      "status", "mac",          "addresses",
    "gateways", "dhcpServers", "dnsSuffix", "ssid",   "wifiConnected"};
// Allowed in the mcu object and in set-mcu. silent and delayMs are not read into SimMcu::Answers:
// ApplyMcuAnswers checks them and ApplyMcuBehaviour puts them into force.
const std::initializer_list<const char*> kMcuAnswerMembers = {
    "boardName", "ip", "networkState", "networkType", "networkName", "macs", "silent", "delayMs"};
// Settled when the file is read; set-mcu refuses them as unknown members.
const std::initializer_list<const char*> kMcuOnlyMembers = {"family", "product", "instance",
                                                            "plugged", "macRecordsPerReport"};

// Builds the path shown in messages: "events[2]" and "index" give "events[2].index". At the top
// level where is empty and the bare name stands.
std::string Place(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "." + name;
}

// False with "<where>.<name>: unknown member" for the first member not in the lists.
bool OnlyMembers(const JsonValue& obj, const std::string& where,
                 std::initializer_list<std::initializer_list<const char*>> allowed,
                 std::string& error) {
    // Goes through the object rather than the lists, so a misspelt optional member is reported
    // instead of being silently ignored.
    for (const auto& member : obj.members) {
        bool known = false;
        for (const auto& list : allowed)
            for (const char* name : list) known = known || member.first == name;
        if (!known) {
            error = Place(where, member.first) + ": unknown member";
            return false;
        }
    }
    return true;
}

// Takes a number with a whole value however it is written: 5.0 and 1e3 pass as 5 and 1000, while
// 1.5 fails. The range is checked before the cast because converting a double that does not fit is
// undefined behaviour. out is left alone on failure.
bool GetInt(const JsonValue& v, long long low, long long high, long long& out) {
    if (v.kind != JsonValue::Kind::Number || std::floor(v.number) != v.number) return false;
    if (v.number < static_cast<double>(low) || v.number > static_cast<double>(high)) return false;
    out = static_cast<long long>(v.number);
    return true;
}

// Reads the members of `obj` one by one, keeping the first problem as "<where>.<member>: ...".
class Fields {
public:
    Fields(const JsonValue& obj, std::string where, std::string& error)
        : obj_(obj), where_(std::move(where)), error_(error) {}

    bool ok() const { return ok_; }
    bool Has(const char* name) const { return obj_.Find(name) != nullptr; }

    // Reading goes on after a problem, so later ones must leave the first message in place.
    // Returning false lets a caller report and leave in one statement.
    bool Fail(const char* name, const std::string& what) {
        if (ok_) error_ = Place(where_, name) + ": " + what;
        ok_ = false;
        return false;
    }
    // An absent member is no failure and leaves out unchanged. Callers load out with a default or
    // the present value first, which lets the same code serve new entries and partial updates.
    void Int(const char* name, long long low, long long high, long long& out) {
        if (const JsonValue* v = obj_.Find(name))
            if (!GetInt(*v, low, high, out))
                Fail(name, "a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high) + " expected");
    }
    void Text(const char* name, std::string& out) {
        if (const JsonValue* v = obj_.Find(name)) {
            if (v->kind != JsonValue::Kind::String)
                Fail(name, "a string expected");
            else
                out = v->text;
        }
    }
    void Bool(const char* name, bool& out) {
        if (const JsonValue* v = obj_.Find(name)) {
            if (v->kind != JsonValue::Kind::Bool)
                Fail(name, "true or false expected");
            else
                out = v->boolean;
        }
    }
    void Texts(const char* name, std::vector<std::string>& out) {
        const JsonValue* v = obj_.Find(name);
        if (v == nullptr) return;
        if (!v->IsArray()) {
            Fail(name, "an array of strings expected");
            return;
        }
        out.clear();
        for (const auto& item : v->items) {
            if (item.kind != JsonValue::Kind::String) {
                Fail(name, "an array of strings expected");
                return;
            }
            out.push_back(item.text);
        }
    }

private:
    const JsonValue& obj_;
    std::string where_;
    std::string& error_;
    bool ok_ = true;
};

// wifi and wireless are two spellings of one type. A number from 1 to 65535 is taken as it is,
// without a comparison with the named ones.
bool ParseType(const JsonValue& v, std::uint32_t& out) {
    if (v.kind == JsonValue::Kind::String) {
        static const std::pair<const char*, std::uint32_t> names[] = {{"ethernet", kTypeEthernet},
                                                                      {"wifi", kTypeIeee80211},
                                                                      {"wireless", kTypeIeee80211},
                                                                      {"ppp", 23},
                                                                      {"loopback", 24},
                                                                      {"tunnel", 131},
                                                                      {"other", 1}};
        for (const auto& [name, code] : names)
            if (v.text == name) {
                out = code;
                return true;
            }
        return false;
    }
    long long n = 0;
    if (!GetInt(v, 1, 0xFFFF, n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool ParseStatus(const JsonValue& v, std::uint32_t& out) {
    // The position is the code: connected is 4 and operational 5, the same values a number in the
    // file may give. Reordering the names would change what files mean.
    static const char* names[] = {"non-operational", "unreachable", "disconnected",
                                  "connecting",      "connected",   "operational"};
    if (v.kind == JsonValue::Kind::String) {
        for (std::uint32_t i = 0; i < 6; ++i)
            if (v.text == names[i]) {
                out = i;
                return true;
            }
        return false;
    }
    long long n = 0;
    if (!GetInt(v, 0, 5, n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

void ApplyIdentityFields(const JsonValue& obj, Fields& f, net::Adapter& a) {
    long long index = a.index;
    f.Int("index", 1, 0x7FFFFFFF, index);
    a.index = static_cast<std::uint32_t>(index);
    if (const JsonValue* t = obj.Find("type"))
        if (!ParseType(*t, a.type))
            f.Fail("type",
                   "ethernet, wifi, ppp, tunnel, loopback, other or a type number expected");
    if (const JsonValue* s = obj.Find("status")) {
        if (!ParseStatus(*s, a.operStatus))
            f.Fail("status", "an operational status name or 0..5 expected");
        // Changes only when a status is given: connected (4) and operational (5) set it, 0 to 3
        // clear it.
        a.adminUp = a.operStatus >= 4;
    }
    std::string text;
    if (f.Has("mac")) {
        f.Text("mac", text);
        // Skipped once anything has failed: text may then still be empty, and Fail would keep the
        // first message anyway.
        if (f.ok() && !SimNetwork::ParseMac(text, a.mac))
            f.Fail("mac", "a hardware address like 00:1a:2b:3c:4d:5e expected");
    }
}

void ApplyAddressFields(Fields& f, net::Adapter& a) {
    std::vector<std::string> list;
    if (f.Has("addresses")) {
        f.Texts("addresses", list);
        // The file's list replaces the old one whole, so an event with an empty array removes the
        // addresses.
        a.addresses.clear();
        for (const auto& s : list) {
            net::Ipv4Prefix p{};
            if (!SimNetwork::ParsePrefix(s, p)) {
                f.Fail("addresses", "\"" + s + "\" is not an address like 192.168.1.10/24");
                break;
            }
            a.addresses.push_back(p);
        }
    }
    for (auto [name, target] :
         {std::pair<const char*, std::vector<std::uint32_t>*>{"gateways", &a.gateways},
          {"dhcpServers", &a.dhcpServers}}) {
        if (!f.Has(name)) continue;
        // Texts leaves list alone when the member is not an array; without this, entries read for
        // an earlier member would be taken for this one's.
        list.clear();
        f.Texts(name, list);
        target->clear();
        for (const auto& s : list) {
            std::uint32_t address = 0;
            if (!net::ParseIpv4(s, address)) {
                f.Fail(name, "\"" + s + "\" is not an IPv4 address");
                break;
            }
            target->push_back(address);
        }
    }
}

void ApplyWirelessFields(Fields& f, net::WirelessInterface& wifi) {
    // Both locals start from the present state, so an event may give one member without the other.
    // With ssid "lab" connected, {"wifiConnected": false} keeps "lab" but sets the state to 4 and
    // the flags to 0.
    bool connected = wifi.state == kWlanConnected;
    std::string ssid = wifi.networks.empty() ? "" : wifi.networks.front().ssid;
    f.Text("ssid", ssid);
    // size counts bytes, not characters, so a name with multi-byte UTF-8 reaches the limit sooner.
    if (ssid.size() > kSsidMaxBytes) f.Fail("ssid", "at most 32 bytes");
    f.Bool("wifiConnected", connected);
    wifi.state = connected ? kWlanConnected : kWlanDisconnected;
    wifi.networks.clear();
    if (!ssid.empty()) {
        net::WirelessNetwork n;
        n.ssid = ssid;
        n.flags = connected ? 1u : 0u;
        wifi.networks.push_back(n);
    }
}

// Applies the adapter members present in `obj` to `a` (the wireless members to `wifi`, when
// given). Used to check entries, for the starting world and for events alike.
bool ApplyAdapterFields(const JsonValue& obj, const std::string& where, net::Adapter& a,
                        net::WirelessInterface* wifi, std::string& error) {
    if (!obj.IsObject()) {
        error = where + ": an object expected";
        return false;
    }
    // Members are applied even after one has failed, so a may be partly changed when this returns
    // false. Checks therefore pass scratch objects, and the later calls on real ones rely on the
    // entry having passed.
    Fields f(obj, where, error);
    ApplyIdentityFields(obj, f, a);
    ApplyAddressFields(f, a);
    f.Text("dnsSuffix", a.dnsSuffix);
    if (f.Has("name")) {
        f.Text("name", a.friendlyName);
        if (f.ok() && a.friendlyName.empty()) f.Fail("name", "must not be empty");
    }
    if (wifi != nullptr) ApplyWirelessFields(f, *wifi);
    return f.ok();
}

// Checks one adapter entry of the starting world or of add-adapter: its members, the
// required ones, and wireless members only on a wifi adapter. `index` and `wireless` give
// what the entry says.
bool CheckAdapterEntry(const JsonValue& entry, const std::string& where,
                       std::initializer_list<const char*> extra, std::uint32_t& index,
                       bool& wireless, std::string& error) {
    if (!entry.IsObject()) {
        error = where + ": an object expected";
        return false;
    }
    if (!OnlyMembers(entry, where, {kAdapterMembers, extra}, error)) return false;
    net::Adapter scratch;
    // An entry without a type counts as Ethernet here, as it does in AddAdapter and TrackAdapter.
    // The three must agree, or wireless members would be allowed or refused on the wrong adapters.
    scratch.type = kTypeEthernet;
    net::WirelessInterface wifi;
    if (!ApplyAdapterFields(entry, where, scratch, &wifi, error)) return false;
    // Presence is tested on the entry itself, because the scratch adapter cannot tell a missing
    // member from a default.
    if (!entry.Find("index")) {
        error = where + ".index: required";
        return false;
    }
    if (!entry.Find("name")) {
        error = where + ".name: required";
        return false;
    }
    wireless = scratch.type == kTypeIeee80211;
    for (const char* name : {"ssid", "wifiConnected"}) {
        if (!wireless && entry.Find(name)) {
            error = Place(where, name) + ": only for a wifi adapter";
            return false;
        }
    }
    index = scratch.index;
    return true;
}

bool ApplyMcuAnswers(const JsonValue& obj, const std::string& where, SimMcu::Answers& answers,
                     std::string& error) {
    Fields f(obj, where, error);
    f.Text("boardName", answers.boardName);
    f.Text("ip", answers.ip);
    f.Text("networkName", answers.networkName);
    f.Texts("macs", answers.macs);
    for (const auto& mac : answers.macs)
        if (mac.size() > kMcuMacTextMax) {
            f.Fail("macs", "\"" + mac + "\" is longer than 17 characters");
            break;
        }
    // Each number starts from the present answer, so a member the object lacks keeps its value.
    // The ranges match the narrower types of the casts.
    long long n = answers.networkType;
    f.Int("networkType", -128, 127, n);
    answers.networkType = static_cast<std::int8_t>(n);
    n = answers.networkState;
    f.Int("networkState", 0, 255, n);
    answers.networkState = static_cast<std::uint8_t>(n);
    // silent and delayMs are read here to check their kind and range, and the values are dropped.
    // ApplyMcuBehaviour reads them again from an object that has passed.
    bool silent = false;
    f.Bool("silent", silent);
    long long delay = 0;
    f.Int("delayMs", 0, 60000, delay);
    return f.ok();
}

// The MCU's behaviour members (silent, delayMs) where present.
void ApplyMcuBehaviour(const JsonValue& obj, SimMcu& mcu) {
    // Reads boolean without looking at the kind, so ApplyMcuAnswers must have accepted the same
    // object before. Absent members leave the board's behaviour as it is.
    if (const JsonValue* v = obj.Find("silent")) mcu.SetSilentAll(v->boolean);
    long long delay = 0;
    if (const JsonValue* v = obj.Find("delayMs"))
        if (GetInt(*v, 0, 60000, delay)) mcu.SetDelayAll(std::chrono::milliseconds(delay));
}

// The file's text, at most kJsonMaxInput + 1 bytes of it (enough to tell it is too large).
bool ReadBounded(const std::string& path, std::string& text, std::string& error) {
    struct stat st {};
    // Looked at before opening, since opening a FIFO for reading would block until some process
    // opens it for writing.
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read the scenario file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read the scenario file " + path + ": not a regular file";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read the scenario file " + path + ": " + std::strerror(errno);
        return false;
    }
    text.resize(kJsonMaxInput + 1);
    const std::size_t n = std::fread(&text[0], 1, text.size(), file);
    // Asked before fclose, after which the stream may no longer be used. The count from fread
    // alone cannot tell an error from the end of a short file.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "cannot read the scenario file " + path;
        return false;
    }
    text.resize(n);
    return true;
}

// One event as read from the file, with where it stands and the adapter it names.
struct CheckedEvent {
    ScenarioEvent event;
    // The place in the file's array, such as "events[3]". It stays with the event when ParseEvents
    // sorts, so messages still name the right entry.
    std::string where;
    std::uint32_t index = 0;
};

const std::initializer_list<const char*> kEventCommon = {"atMs", "action"};

bool CheckMcuEvent(const JsonValue& e, const std::string& where, const std::string& action,
                   bool hasMcu, std::string& error) {
    if (!hasMcu) {
        error = where + ": " + action + " needs an mcu";
        return false;
    }
    // plug-mcu and unplug-mcu take no members of their own. A set-mcu is tried on scratch answers,
    // which shows that Apply can later use it on the real ones.
    if (action != "set-mcu") return OnlyMembers(e, where, {kEventCommon}, error);
    SimMcu::Answers scratch;
    return OnlyMembers(e, where, {kEventCommon, kMcuAnswerMembers}, error) &&
           ApplyMcuAnswers(e, where, scratch, error);
}

// set-adapter and remove-adapter: the members they may have and the index they name.
bool CheckChangeAdapterEvent(const JsonValue& e, const std::string& where,
                             const std::string& action, Fields& f, std::uint32_t& index,
                             std::string& error) {
    if (action == "remove-adapter") {
        if (!OnlyMembers(e, where, {kEventCommon, {"index"}}, error)) return false;
    } else {
        if (!OnlyMembers(e, where, {kEventCommon, kAdapterMembers}, error)) return false;
        // Apply has no step for a change of type: AddAdapter creates the wireless interfaces, and
        // set-adapter merely edits those that exist.
        if (e.Find("type")) {
            error = where + ".type: an adapter's type cannot change (remove it and add another)";
            return false;
        }
        net::Adapter scratch;
        // Whether the adapter is wifi is not known here, so wireless members are checked for form
        // alone; TrackAdapter refuses them on other adapters.
        net::WirelessInterface wifi;
        if (!ApplyAdapterFields(e, where, scratch, &wifi, error)) return false;
    }
    long long n = 0;
    if (!e.Find("index")) return f.Fail("index", "required");
    f.Int("index", 1, 0x7FFFFFFF, n);
    if (!f.ok()) return false;
    index = static_cast<std::uint32_t>(n);
    return true;
}

// Checks one event on its own: its time, its action and the members the action takes.
bool CheckEvent(const JsonValue& e, bool hasMcu, CheckedEvent& c, std::string& error) {
    const std::string& where = c.where;
    if (!e.IsObject()) {
        error = where + ": an object expected";
        return false;
    }
    Fields f(e, where, error);
    // Int and Text accept an absent member, so the required ones need a test of their own.
    if (!e.Find("atMs")) return f.Fail("atMs", "required");
    f.Int("atMs", 0, kLatestEventMs, c.event.atMs);
    if (!e.Find("action")) return f.Fail("action", "required");
    f.Text("action", c.event.action);
    if (!f.ok()) return false;
    const std::string& action = c.event.action;
    if (action == "plug-mcu" || action == "unplug-mcu" || action == "set-mcu") {
        if (!CheckMcuEvent(e, where, action, hasMcu, error)) return false;
    } else if (action == "add-adapter") {
        bool wifi = false;
        if (!CheckAdapterEntry(e, where, kEventCommon, c.index, wifi, error)) return false;
    } else if (action == "set-adapter" || action == "remove-adapter") {
        if (!CheckChangeAdapterEvent(e, where, action, f, c.index, error)) return false;
    } else {
        return f.Fail("action",
                      "plug-mcu, unplug-mcu, set-mcu, add-adapter, set-adapter or "
                      "remove-adapter expected");
    }
    // The whole object is kept, atMs and action included; Apply picks out by name the members it
    // needs.
    c.event.arguments = e;
    return true;
}

// Walks the adapters through time, one event (in time order) at a step: each event must find
// the adapter it names (or, for add-adapter, must not find one). `wireless` tells, by index,
// the adapters present and whether each is wifi.
bool TrackAdapter(const CheckedEvent& c, std::map<std::uint32_t, bool>& wireless,
                  std::string& error) {
    const std::string& action = c.event.action;
    const JsonValue& e = c.event.arguments;
    const std::string index = std::to_string(c.index);
    // If index 5 is added at 1000 ms, a set-adapter for 5 at 500 ms finds nothing and fails with
    // "no adapter with index 5 at 500 ms". MCU events match neither branch below and pass.
    auto it = wireless.find(c.index);
    if (action == "add-adapter") {
        if (it != wireless.end()) {
            error = c.where + ".index: an adapter with index " + index + " exists at " +
                    std::to_string(c.event.atMs) + " ms";
            return false;
        }
        bool wifi = false;
        if (const JsonValue* t = e.Find("type")) {
            std::uint32_t type = 0;
            wifi = ParseType(*t, type) && type == kTypeIeee80211;
        }
        wireless.emplace(c.index, wifi);
    } else if (action == "set-adapter" || action == "remove-adapter") {
        if (it == wireless.end()) {
            error = c.where + ".index: no adapter with index " + index + " at " +
                    std::to_string(c.event.atMs) + " ms";
            return false;
        }
        for (const char* name : {"ssid", "wifiConnected"})
            if (!it->second && e.Find(name)) {
                error = Place(c.where, name) + ": only for a wifi adapter";
                return false;
            }
        // Erasing frees the index, so a later event may add an adapter under it again, even one of
        // another type.
        if (action == "remove-adapter") wireless.erase(it);
    }
    return true;
}

}  // namespace

std::unique_ptr<ScenarioRunner> ScenarioRunner::Load(const std::string& path, std::string& error) {
    std::string text;
    if (!ReadBounded(path, text, error)) return nullptr;
    auto runner = FromText(text, error);
    // ReadBounded already names the path in its messages; those about the text get it here.
    if (!runner) error = path + ": " + error;
    return runner;
}

std::unique_ptr<ScenarioRunner> ScenarioRunner::FromText(const std::string& text,
                                                         std::string& error, bool apply) {
    JsonValue root;
    if (!ParseJson(text, root, error)) return nullptr;
    std::unique_ptr<ScenarioRunner> runner(new ScenarioRunner());
    // The simulated network and HID devices stay untouched until the whole text has passed, so a
    // faulty one leaves them as they were. With apply false the text is checked and no world is
    // set up.
    if (!runner->Parse(root, error)) return nullptr;
    if (apply) runner->ApplyStart();
    return runner;
}

bool ScenarioRunner::Parse(const JsonValue& root, std::string& error) {
    if (!root.IsObject()) {
        error = "the scenario is not a JSON object";
        return false;
    }
    if (!OnlyMembers(root, "", {kTopMembers}, error)) return false;
    if (const JsonValue* d = root.Find("description"))
        if (d->kind != JsonValue::Kind::String) {
            error = "description: a string expected";
            return false;
        }
    std::map<std::uint32_t, bool> wireless;  // index -> wifi
    if (const JsonValue* adapters = root.Find("adapters")) {
        if (!adapters->IsArray()) {
            error = "adapters: an array expected";
            return false;
        }
        for (std::size_t i = 0; i < adapters->items.size(); ++i) {
            const std::string where = "adapters[" + std::to_string(i) + "]";
            std::uint32_t index = 0;
            bool wifi = false;
            if (!CheckAdapterEntry(adapters->items[i], where, {}, index, wifi, error)) return false;
            // Events and the system's own lookups find an adapter by its index.
            if (!wireless.emplace(index, wifi).second) {
                error =
                    where + ".index: " + std::to_string(index) + " is used by an earlier adapter";
                return false;
            }
            // Kept as JSON; ApplyStart builds the adapters from these entries when the world is
            // set up.
            adapters_.push_back(adapters->items[i]);
        }
    }
    // Must come before the events, whose check depends on hasMcu_. The adapters come earlier
    // still, because the events are checked against their indexes.
    if (const JsonValue* mcu = root.Find("mcu"))
        if (!ParseMcu(*mcu, error)) return false;
    if (const JsonValue* events = root.Find("events"))
        if (!ParseEvents(*events, std::move(wireless), error)) return false;
    return true;
}

bool ScenarioRunner::ParseMcu(const JsonValue& mcu, std::string& error) {
    if (!mcu.IsObject()) {
        error = "mcu: an object expected";
        return false;
    }
    if (!OnlyMembers(mcu, "mcu", {kMcuAnswerMembers, kMcuOnlyMembers}, error)) return false;
    Fields f(mcu, "mcu", error);
    answers_.networkState = 3;  // a scenario's board is up unless it says otherwise
    std::string family = "638";
    f.Text("family", family);
    // Matters for the family common alone, but its range is checked for all.
    long long product = 0x0F20;
    f.Int("product", 0x0F20, 0x0F3F, product);
    f.Text("instance", mcu_.instance);
    f.Bool("plugged", mcu_.pluggedAtStart);
    long long records = 2;
    f.Int("macRecordsPerReport", 1, 3, records);
    if (!f.ok() || !ApplyMcuAnswers(mcu, "mcu", answers_, error)) return false;
    if (mcu_.instance.empty() || mcu_.instance.find_first_of("#\\") != std::string::npos) {
        error = "mcu.instance: a non-empty text without '#' or '\\' expected";
        return false;
    }
    // Each family as its HID interfaces appear; the MCU answers on the one its path filter
    // selects (638: mi_00, 309: col01, touch: col03, common: mi_00&col02).
    std::size_t answering = 0;
    if (family == "638") {
        mcu_.vendorId = 0x3B9E, mcu_.productId = 0x0F15;
        mcu_.functions = {{0, 0, nullptr}, {1, 0, nullptr}};
    } else if (family == "309") {
        mcu_.vendorId = 0x10E0, mcu_.productId = 0xAA55;
        mcu_.functions = {{-1, 1, nullptr}, {-1, 2, nullptr}};
    } else if (family == "touch") {
        mcu_.vendorId = 0x3B9E, mcu_.productId = 0x0001;
        mcu_.functions = {{-1, 1, nullptr}, {-1, 2, nullptr}, {-1, 3, nullptr}};
        answering = 2;
    } else if (family == "common") {
        mcu_.vendorId = 0x3B9E, mcu_.productId = static_cast<std::uint16_t>(product);
        mcu_.functions = {{0, 1, nullptr}, {0, 2, nullptr}};
        answering = 1;
    } else {
        error = "mcu.family: 638, 309, touch or common expected";
        return false;
    }
    // Shared between this runner, which changes its answers on set-mcu, and the function list that
    // PlugMcu hands to SimHid.
    simMcu_ = std::make_shared<SimMcu>();
    // The host never reads the simulated board's record of requests; it keeps a few only.
    simMcu_->SetRequestRecordLimit(kHostMcuRequestRecord);
    simMcu_->SetAnswers(answers_);
    simMcu_->SetMacRecordsPerReport(static_cast<int>(records));
    ApplyMcuBehaviour(mcu, *simMcu_);
    mcu_.functions[answering].responder = simMcu_;
    hasMcu_ = true;
    return true;
}

// Works in two passes: each event is checked alone in file order, then all are walked in time
// order against the adapters present at that moment. wireless starts as the adapters of the
// starting world and is altered by the walk.
bool ScenarioRunner::ParseEvents(const JsonValue& events, std::map<std::uint32_t, bool> wireless,
                                 std::string& error) {
    if (!events.IsArray()) {
        error = "events: an array expected";
        return false;
    }
    std::vector<CheckedEvent> checked;
    for (std::size_t i = 0; i < events.items.size(); ++i) {
        CheckedEvent c;
        c.where = "events[" + std::to_string(i) + "]";
        if (!CheckEvent(events.items[i], hasMcu_, c, error)) return false;
        checked.push_back(std::move(c));
    }
    // Events may stand in the file in any order. The sort is stable, so those at the same time
    // keep their file order: a remove-adapter for 3 followed by an add-adapter for 3, both at 2000
    // ms, passes.
    std::stable_sort(
        checked.begin(), checked.end(),
        [](const CheckedEvent& a, const CheckedEvent& b) { return a.event.atMs < b.event.atMs; });
    for (const CheckedEvent& c : checked) {
        if (!TrackAdapter(c, wireless, error)) return false;
        // events_ ends up in time order, which RunEvents needs because it waits for one after
        // another.
        events_.push_back(c.event);
    }
    return true;
}

// Serves starting entries and add-adapter events. The defaults describe an Ethernet adapter that
// is up, and the entry's members override them. The new adapter is appended to adapters; a
// wireless interface goes into wireless_, and the caller must still pass both on to SimNetwork.
void ScenarioRunner::AddAdapter(const JsonValue& entry, std::vector<net::Adapter>& adapters) {
    net::Adapter a;
    a.type = kTypeEthernet;
    a.operStatus = kStatusOperational;
    a.adminUp = true;
    net::WirelessInterface wifi;
    wifi.state = kWlanConnected;
    std::string ignored;  // the entry was checked when the file was read
    ApplyAdapterFields(entry, "adapter", a, &wifi, ignored);
    // The adapter's {GUID} name derived from its name, as on Linux; a wireless adapter's
    // interface carries the same GUID, which is how the enumeration joins the two.
    const GUID guid = net::InterfaceGuidFromName(a.friendlyName);
    a.adapterName = net::FormatGuid(guid);
    // wifi was filled whatever the type, but is kept for a wifi adapter alone. wirelessGuids_ lets
    // later events find the interface by the adapter's index.
    if (a.type == kTypeIeee80211) {
        wifi.guid = guid;
        wireless_.push_back(wifi);
        wirelessGuids_[a.index] = guid;
    }
    adapters.push_back(std::move(a));
}

void ScenarioRunner::ApplyStart() {
    std::vector<net::Adapter> adapters;
    wireless_.clear();
    wirelessGuids_.clear();
    for (const auto& entry : adapters_) AddAdapter(entry, adapters);
    SimNetwork::Reset();
    SimNetwork::SetAdapters(adapters);
    SimNetwork::SetWirelessInterfaces(wireless_);
    SimHid::Reset();
    // Nor the record of reports written to the simulated interfaces.
    SimHid::SetWrittenRecordLimit(kHostMcuRequestRecord);
    {
        // Paths left here would make PlugMcu take the board for plugged already. The guard ends
        // before that call, which locks mutex_ itself.
        QX::MutexLock guard(mutex_);
        mcuPaths_.clear();
    }
    if (hasMcu_ && mcu_.pluggedAtStart) PlugMcu();
    QX_PLATFORM_LOG(platform::kLogInfo)
        << "scenario: " << adapters.size() << " adapter(s)"
        << (hasMcu_ ? (mcu_.pluggedAtStart ? ", MCU plugged" : ", MCU not plugged yet")
                    : ", no MCU")
        << ", " << events_.size() << " event(s)";
}

// The event thread works on this object's members, so it must be joined before they are destroyed.
ScenarioRunner::~ScenarioRunner() {
    Stop();
}

std::vector<std::string> ScenarioRunner::McuPaths() const {
    QX::MutexLock guard(mutex_);
    return mcuPaths_;
}

bool ScenarioRunner::Start(std::string* error) {
    // Having nothing to play counts as success, and so does a thread not yet joined, even one that
    // has played its last event. After Stop, a new Start plays the events again from the first.
    if (events_.empty() || thread_.joinable()) return true;
    {
        QX::MutexLock guard(mutex_);
        // Cleared before the launch; a true left from Stop would end RunEvents at its first wait.
        stop_ = false;
    }
    return platform::LaunchThread(
        thread_, "scenario events", [this] { RunEvents(); }, error);
}

void ScenarioRunner::Stop() {
    {
        QX::MutexLock guard(mutex_);
        // Set under the lock so that RunEvents cannot miss it between testing stop_ and going to
        // sleep.
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without holding mutex_, which the thread needs in order to wake. An event already
    // being applied finishes first, since stop_ is looked at between events. A repeated Stop finds
    // nothing to join.
    if (thread_.joinable()) thread_.join();
}

void ScenarioRunner::RunEvents() {
    // Due times count from this one point, so time spent applying events does not add up: with
    // events at 1000 and 1500 ms, a first one that takes 200 ms still lets the second start at
    // 1500. The steady clock ignores changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& event : events_) {
        {
            QX::MutexLock lock(mutex_);
            // True means stop_ was set and the remaining events are dropped; false means the event
            // is due. The lock ends with this block because plugging and unplugging take mutex_
            // again.
            if (lock.WaitUntil(wake_, start + std::chrono::milliseconds(event.atMs),
                               [&]() QX_REQUIRES(mutex_) { return stop_; }))
                return;
        }
        QX_PLATFORM_LOG(platform::kLogInfo)
            << "scenario: " << event.action << " at " << event.atMs << " ms";
        Apply(event);
    }
}

void ScenarioRunner::PlugMcu() {
    // mutex_ is not held from this test to the store below. FromText plugs the board before the
    // event thread is launched, and later plugging happens on that thread, so the two do not
    // overlap.
    if (!McuPaths().empty()) {
        QX_PLATFORM_LOG(platform::kLogInfo) << "scenario: the MCU is plugged already";
        return;
    }
    std::vector<std::string> paths =
        SimHid::PlugComposite(mcu_.vendorId, mcu_.productId, mcu_.instance, mcu_.functions);
    QX::MutexLock guard(mutex_);
    mcuPaths_ = std::move(paths);
}

void ScenarioRunner::UnplugMcu() {
    std::vector<std::string> paths;
    {
        QX::MutexLock guard(mutex_);
        // Takes the paths and marks the board as unplugged in one step; SimHid is then called
        // without the lock.
        paths.swap(mcuPaths_);
    }
    if (paths.empty()) QX_PLATFORM_LOG(platform::kLogInfo) << "scenario: the MCU is not plugged";
    for (const auto& path : paths)
        if (!path.empty()) SimHid::Unplug(path);
}

void ScenarioRunner::Apply(const ScenarioEvent& event) {
    std::string ignored;  // every event was checked when the file was read
    const JsonValue& args = event.arguments;
    long long index = 0;
    if (const JsonValue* v = args.Find("index")) GetInt(*v, 1, 0x7FFFFFFF, index);
    const auto adapterIndex = static_cast<std::uint32_t>(index);
    if (event.action == "plug-mcu") {
        PlugMcu();
    } else if (event.action == "unplug-mcu") {
        UnplugMcu();
    } else if (event.action == "set-mcu") {
        // answers_ carries over from the start and from earlier events, so {"networkState": 0}
        // changes that one answer and keeps the rest. simMcu_ is set here because CheckMcuEvent
        // refuses MCU actions in a scenario without an mcu.
        ApplyMcuAnswers(args, "set-mcu", answers_, ignored);
        simMcu_->SetAnswers(answers_);
        ApplyMcuBehaviour(args, *simMcu_);
    } else if (event.action == "add-adapter") {
        std::vector<net::Adapter> adapters;
        // AddAdapter lengthens wireless_ for a wifi adapter alone; comparing sizes tells whether
        // the interface list has to be sent again.
        const std::size_t before = wireless_.size();
        AddAdapter(args, adapters);
        SimNetwork::AddAdapter(adapters.front());
        if (wireless_.size() != before) SimNetwork::SetWirelessInterfaces(wireless_);
    } else if (event.action == "remove-adapter") {
        SimNetwork::RemoveAdapter(adapterIndex);
        auto it = wirelessGuids_.find(adapterIndex);
        if (it != wirelessGuids_.end()) {
            // Copied because erasing the map entry destroys the GUID it refers to, which the
            // search below still needs.
            const GUID guid = it->second;
            wirelessGuids_.erase(it);
            wireless_.erase(std::remove_if(wireless_.begin(), wireless_.end(),
                                           [&](const net::WirelessInterface& w) {
                                               return std::memcmp(&w.guid, &guid, sizeof guid) == 0;
                                           }),
                            wireless_.end());
            SimNetwork::SetWirelessInterfaces(wireless_);
        }
    } else if (event.action == "set-adapter") {
        // Passes no wireless interface: those live in a list of their own and are changed below.
        SimNetwork::UpdateAdapter(adapterIndex, [&](net::Adapter& a) {
            ApplyAdapterFields(args, "set-adapter", a, nullptr, ignored);
        });
        // Found by index, not by name: set-adapter may change the friendly name, while adapterName
        // and the GUID stay as AddAdapter made them.
        auto it = wirelessGuids_.find(adapterIndex);
        if (it != wirelessGuids_.end()) {
            for (auto& w : wireless_) {
                if (std::memcmp(&w.guid, &it->second, sizeof(GUID)) != 0) continue;
                // Takes the adapter members a second time and is thrown away; this call is made
                // for the wireless members, which go into w.
                net::Adapter scratch;
                ApplyAdapterFields(args, "set-adapter", scratch, &w, ignored);
            }
            SimNetwork::SetWirelessInterfaces(wireless_);
        }
    }
}

}  // namespace scenario
}  // namespace platform
