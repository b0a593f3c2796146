/*
 * Turns a JSON scenario into simulated network adapters and a simulated HID device, then replays
 * timed changes to them. Parse checks every adapter and event against throwaway objects and keeps
 * the raw JSON. ApplyStart and Apply later run the same field functions on the real objects and
 * ignore their errors, since the checks have already passed. Once Start has run, a worker thread
 * walks the sorted events and uses answers_, mcuPaths_ and simMcu_ with no lock; mutex_ guards
 * only stop_. Events must therefore be complete before Start, and Stop must join the worker before
 * the runner goes away.
 */
#include "host/Scenario.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include <glog/logging.h>

#include "platform/net/NetworkSystem.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimNetwork.h"

namespace qxhost {
namespace {

namespace net = platform::net;
using platform::sim::SimHid;
using platform::sim::SimHidFunction;
using platform::sim::SimMcu;
using platform::sim::SimNetwork;

// The same numbers ParseType yields for "ethernet" and "wifi", so a type read from JSON compares
// directly with these.
constexpr std::uint32_t kTypeEthernet = 6;
constexpr std::uint32_t kTypeIeee80211 = 71;
constexpr std::uint32_t kWlanConnected = 1;
constexpr std::uint32_t kWlanDisconnected = 4;

// JSON numbers arrive as doubles, so wholeness and range are tested before the cast, which would
// be undefined for a value that does not fit. 3.0 passes and 3.5 fails; NaN and infinity fail too.
// On failure `out` is left untouched.
bool GetInt(const JsonValue& v, long long low, long long high, long long& out) {
    if (v.kind != JsonValue::Kind::Number || std::floor(v.number) != v.number) return false;
    if (v.number < static_cast<double>(low) || v.number > static_cast<double>(high)) return false;
    out = static_cast<long long>(v.number);
    return true;
}

// Reads the members of `obj` one by one, keeping the first problem as "<where>.<member>: ...".
class Fields {
public:
    // Keeps references to the object and the error string, so both must outlive this reader.
    Fields(const JsonValue& obj, std::string where, std::string& error)
        : obj_(obj), where_(std::move(where)), error_(error) {}

    bool ok() const { return ok_; }
    bool Has(const char* name) const { return obj_.Find(name) != nullptr; }

    // Failure is sticky: later problems do not overwrite the first message, and ok() stays false.
    // Reading goes on after a failure, so callers test ok() at the end or before using a value.
    bool Fail(const char* name, const std::string& what) {
        if (ok_) error_ = where_ + "." + name + ": " + what;
        ok_ = false;
        return false;
    }
    // An absent member is no error and leaves `out` alone, so callers load it with the default or
    // current value first. Text, Bool and Texts follow the same rule.
    void Int(const char* name, long long low, long long high, long long& out) {
        if (const JsonValue* v = obj_.Find(name))
            if (!GetInt(*v, low, high, out))
                Fail(name, "a whole number from " + std::to_string(low) + " to " + std::to_string(high) + " expected");
    }
    void Text(const char* name, std::string& out) {
        if (const JsonValue* v = obj_.Find(name)) {
            if (v->kind != JsonValue::Kind::String) Fail(name, "a string expected");
            else out = v->text;
        }
    }
    void Bool(const char* name, bool& out) {
        if (const JsonValue* v = obj_.Find(name)) {
            if (v->kind != JsonValue::Kind::Bool) Fail(name, "true or false expected");
            else out = v->boolean;
        }
    }
    void Texts(const char* name, std::vector<std::string>& out) {
        const JsonValue* v = obj_.Find(name);
        if (v == nullptr) return;
        if (!v->IsArray()) {
            Fail(name, "an array of strings expected");
            return;
        }
        // Cleared only once the member is known to be an array. When an item is not a string,
        // `out` holds just the items before it.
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

// Accepts a name, matched exactly and with case, or a whole number from 1 to 65535. "wifi" and
// "wireless" both give 71. `out` changes only on success.
bool ParseType(const JsonValue& v, std::uint32_t& out) {
    if (v.kind == JsonValue::Kind::String) {
        static const std::pair<const char*, std::uint32_t> names[] = {
            {"ethernet", 6}, {"wifi", 71}, {"wireless", 71}, {"ppp", 23},
            {"loopback", 24}, {"tunnel", 131}, {"other", 1}};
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

// The position in the table is the status code, so the order of the names matters: "connected"
// gives 4, as does the plain number 4.
bool ParseStatus(const JsonValue& v, std::uint32_t& out) {
    static const char* names[] = {"non-operational", "unreachable", "disconnected",
                                  "connecting", "connected", "operational"};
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

// Applies the members present in `obj` to an adapter and, for a wireless one, to its
// interface. Used for the starting world and for set-adapter events alike.
bool ApplyAdapterFields(const JsonValue& obj, const std::string& where, net::Adapter& a,
                        net::WirelessInterface* wifi, std::string& error) {
    if (!obj.IsObject()) {
        error = where + ": an object expected";
        return false;
    }
    Fields f(obj, where, error);
    // Starts from the adapter's own index, so an entry without one writes the same value back.
    // Parse relies on this when it looks for 0 afterwards.
    long long index = a.index;
    f.Int("index", 1, 0x7FFFFFFF, index);
    a.index = static_cast<std::uint32_t>(index);
    if (const JsonValue* t = obj.Find("type"))
        if (!ParseType(*t, a.type)) f.Fail("type", "ethernet, wifi, ppp, tunnel, loopback, other or a type number expected");
    if (const JsonValue* s = obj.Find("status")) {
        if (!ParseStatus(*s, a.operStatus)) f.Fail("status", "an operational status name or 0..5 expected");
        // Only "connected" (4) and "operational" (5) count as administratively up. A status of
        // "disconnected" (2) therefore also clears adminUp.
        a.adminUp = a.operStatus >= 4;
    }
    std::string text;
    if (f.Has("mac")) {
        f.Text("mac", text);
        // The ok() test keeps an earlier failure from leading to a parse of text that was perhaps
        // never read.
        if (f.ok() && !SimNetwork::ParseMac(text, a.mac)) f.Fail("mac", "a hardware address like 00:1a:2b:3c:4d:5e expected");
    }
    std::vector<std::string> list;
    if (f.Has("addresses")) {
        f.Texts("addresses", list);
        // A list that is present replaces the old one whole, so an empty array removes all
        // addresses. An absent member keeps them.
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
    // Both members are optional lists of plain IPv4 addresses, with the same rule of whole
    // replacement, so one loop serves them.
    for (auto [name, target] : {std::pair<const char*, std::vector<std::uint32_t>*>{"gateways", &a.gateways},
                                {"dhcpServers", &a.dhcpServers}}) {
        if (!f.Has(name)) continue;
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
    f.Text("dnsSuffix", a.dnsSuffix);
    if (f.Has("name")) {
        f.Text("name", a.friendlyName);
        if (f.ok() && a.friendlyName.empty()) f.Fail("name", "must not be empty");
    }
    if (wifi != nullptr) {
        // The present state and first network are the defaults, so an event changes only what it
        // names. With network "lab" connected, {"wifiConnected": false} gives state 4 and still
        // one network "lab", now with flags 0.
        bool connected = wifi->state == kWlanConnected;
        std::string ssid = wifi->networks.empty() ? "" : wifi->networks.front().ssid;
        f.Text("ssid", ssid);
        // An 802.11 network name holds at most 32 bytes. size() counts bytes, so a name with
        // multi-byte UTF-8 characters reaches the limit with fewer characters.
        if (ssid.size() > 32) f.Fail("ssid", "at most 32 bytes");
        f.Bool("wifiConnected", connected);
        wifi->state = connected ? kWlanConnected : kWlanDisconnected;
        // The list is rebuilt with one network at most. An empty ssid leaves it empty, whatever
        // the connection state.
        wifi->networks.clear();
        if (!ssid.empty()) {
            net::WirelessNetwork n;
            n.ssid = ssid;
            n.flags = connected ? 1u : 0u;
            n.signalQuality = 80;
            wifi->networks.push_back(n);
        }
    }
    // On false the adapter may already be partly changed, which is why Parse tries entries on
    // scratch objects first.
    return f.ok();
}

// Members not given keep the value already in `answers`, so a set-mcu event can change a single
// answer.
bool ApplyMcuAnswers(const JsonValue& obj, const std::string& where, SimMcu::Answers& answers,
                     std::string& error) {
    Fields f(obj, where, error);
    f.Text("boardName", answers.boardName);
    f.Text("ip", answers.ip);
    f.Text("networkName", answers.networkName);
    f.Texts("macs", answers.macs);
    long long n = answers.networkType;
    // The limits are exactly those of int8_t, and 0..255 below those of uint8_t, so the narrowing
    // casts lose nothing.
    f.Int("networkType", -128, 127, n);
    answers.networkType = static_cast<std::int8_t>(n);
    n = answers.networkState;
    f.Int("networkState", 0, 255, n);
    answers.networkState = static_cast<std::uint8_t>(n);
    return f.ok();
}

}  // namespace

std::unique_ptr<ScenarioRunner> ScenarioRunner::Load(const std::string& path, std::string& error) {
    // Binary mode hands the parser the file's bytes without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the scenario file " + path;
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto runner = FromText(text.str(), error);
    // FromText knows nothing of the file, so its message gets the path in front here.
    if (!runner) error = path + ": " + error;
    return runner;
}

std::unique_ptr<ScenarioRunner> ScenarioRunner::FromText(const std::string& text,
                                                         std::string& error, bool apply) {
    JsonValue root;
    if (!ParseJson(text, root, error)) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<ScenarioRunner> runner(new ScenarioRunner());
    if (!runner->Parse(root, error)) return nullptr;
    // Runs only after the whole scenario has passed, so a bad one leaves the simulated system as
    // it was.
    if (apply) runner->ApplyStart();
    return runner;
}

bool ScenarioRunner::Parse(const JsonValue& root, std::string& error) {
    if (!root.IsObject()) {
        error = "the scenario is not a JSON object";
        return false;
    }
    // Unknown top-level members are refused, so a slip such as "event" for "events" fails instead
    // of quietly dropping the timeline. "description" is allowed but not read.
    for (const auto& [key, value] : root.members) {
        if (key != "adapters" && key != "mcu" && key != "events" && key != "description") {
            error = "unknown member \"" + key + "\"";
            return false;
        }
    }
    if (const JsonValue* adapters = root.Find("adapters")) {
        if (!adapters->IsArray()) {
            error = "adapters: an array expected";
            return false;
        }
        for (std::size_t i = 0; i < adapters->items.size(); ++i) {
            // A wireless interface is passed whatever the adapter's type, so ssid and
            // wifiConnected are checked on wired entries too.
            net::Adapter scratch;
            net::WirelessInterface wifi;
            if (!ApplyAdapterFields(adapters->items[i], "adapters[" + std::to_string(i) + "]",
                                    scratch, &wifi, error))
                return false;
            // An explicit index of 0 is refused by its range and an explicit empty name by its own
            // test, so either value here means that the member was left out.
            if (scratch.index == 0 || scratch.friendlyName.empty()) {
                error = "adapters[" + std::to_string(i) + "]: index and name are required";
                return false;
            }
            // The JSON is kept rather than the scratch adapter; BuildAdapter reads it again with
            // its own defaults.
            adapters_.push_back(adapters->items[i]);
        }
    }
    if (const JsonValue* mcu = root.Find("mcu")) {
        if (!mcu->IsObject()) {
            error = "mcu: an object expected";
            return false;
        }
        Fields f(*mcu, "mcu", error);
        answers_.networkState = 3;  // a scenario's board is up unless it says otherwise
        std::string family = "638";
        f.Text("family", family);
        // Read and range-checked for every family, but used only by "common".
        long long product = 0x0F20;
        f.Int("product", 0x0F20, 0x0F3F, product);
        f.Text("instance", mcu_.instance);
        f.Bool("plugged", mcu_.pluggedAtStart);
        long long delay = 0, records = 2;
        f.Int("delayMs", 0, 60000, delay);
        f.Int("macRecordsPerReport", 1, 3, records);
        bool silent = false;
        f.Bool("silent", silent);
        // Both checks write into the same error string, so the second runs only if the first found
        // nothing and cannot replace its message.
        if (!f.ok() || !ApplyMcuAnswers(*mcu, "mcu", answers_, error)) return false;
        // Both characters are separators in Windows device paths, so an instance containing one
        // would blur where its part of the path ends.
        if (mcu_.instance.empty() || mcu_.instance.find_first_of("#\\") != std::string::npos) {
            error = "mcu.instance: a non-empty text without '#' or '\\' expected";
            return false;
        }
        // Each family as its HID interfaces appear: the MCU answers on the one its
        // path filter selects.
        if (family == "638") {
            mcu_.vendorId = 0x3B9E, mcu_.productId = 0x0F15;
            mcu_.functions = {{0, 0, nullptr}, {1, 0, nullptr}};
        } else if (family == "309") {
            mcu_.vendorId = 0x10E0, mcu_.productId = 0xAA55;
            mcu_.functions = {{-1, 1, nullptr}, {-1, 2, nullptr}};
        } else if (family == "touch") {
            mcu_.vendorId = 0x3B9E, mcu_.productId = 0x0001;
            mcu_.functions = {{-1, 1, nullptr}, {-1, 2, nullptr}, {-1, 3, nullptr}};
        } else if (family == "common") {
            mcu_.vendorId = 0x3B9E, mcu_.productId = static_cast<std::uint16_t>(product);
            mcu_.functions = {{0, 1, nullptr}, {0, 2, nullptr}};
        } else {
            error = "mcu.family: 638, 309, touch or common expected";
            return false;
        }
        simMcu_ = std::make_shared<SimMcu>();
        simMcu_->SetAnswers(answers_);
        simMcu_->SetDelayAll(std::chrono::milliseconds(delay));
        simMcu_->SetMacRecordsPerReport(static_cast<int>(records));
        simMcu_->SetSilentAll(silent);
        // An index into the functions listed above: 0 of two for 638 and 309, 2 of three for
        // touch, 1 of two for common. A change to a family's list must keep this in step.
        const std::size_t answering = family == "638" ? 0 : family == "touch" ? 2 : family == "309" ? 0 : 1;
        // The function and the runner share one SimMcu, so answers set later through simMcu_ are
        // those of the plugged device.
        mcu_.functions[answering].responder = simMcu_;
        hasMcu_ = true;
    }
    // Comes after the mcu block because the MCU events need hasMcu_. The order of the members in
    // the file does not matter.
    if (const JsonValue* events = root.Find("events")) {
        if (!events->IsArray()) {
            error = "events: an array expected";
            return false;
        }
        for (std::size_t i = 0; i < events->items.size(); ++i) {
            const JsonValue& e = events->items[i];
            const std::string where = "events[" + std::to_string(i) + "]";
            if (!e.IsObject()) {
                error = where + ": an object expected";
                return false;
            }
            ScenarioEvent event;
            Fields f(e, where, error);
            // At most one day, 86,400,000 ms. An event without atMs keeps 0 and is due as soon as
            // the runner starts.
            f.Int("atMs", 0, 24LL * 3600 * 1000, event.atMs);
            f.Text("action", event.action);
            if (!f.ok()) return false;
            // The whole event object is kept, as Apply reads the remaining members from it.
            event.arguments = e;
            if (event.action == "plug-mcu" || event.action == "unplug-mcu") {
                if (!hasMcu_) {
                    error = where + ": " + event.action + " needs an mcu";
                    return false;
                }
            } else if (event.action == "set-mcu") {
                // A scratch copy, since the real answers must not change before the event is due.
                SimMcu::Answers scratch;
                if (!hasMcu_ || !ApplyMcuAnswers(e, where, scratch, error)) {
                    if (!hasMcu_) error = where + ": set-mcu needs an mcu";
                    return false;
                }
            } else if (event.action == "set-adapter" || event.action == "remove-adapter" ||
                       event.action == "add-adapter") {
                net::Adapter scratch;
                net::WirelessInterface wifi;
                long long index = 0;
                // The range starts at 1, so 0 afterwards means the member is absent. Apply
                // dereferences Find("index") without a null test and depends on this check.
                f.Int("index", 1, 0x7FFFFFFF, index);
                if (!f.ok() || index == 0) {
                    if (f.ok()) error = where + ".index: required";
                    return false;
                }
                if (event.action != "remove-adapter" &&
                    !ApplyAdapterFields(e, where, scratch, &wifi, error))
                    return false;
            } else {
                error = where + ".action: plug-mcu, unplug-mcu, set-mcu, add-adapter, set-adapter or remove-adapter expected";
                return false;
            }
            events_.push_back(std::move(event));
        }
        // The sort is stable, so events with the same time keep their order in the file: an unplug
        // and a plug both at 500 ms run as written. RunEvents needs ascending times.
        std::stable_sort(events_.begin(), events_.end(),
                         [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.atMs < b.atMs; });
    }
    return true;
}

namespace {

// Builds a whole adapter from its scenario entry; a wireless adapter also gets its
// interface (same GUID as its adapter name).
void BuildAdapter(const JsonValue& entry, std::vector<net::Adapter>& adapters,
                  std::vector<net::WirelessInterface>& wireless) {
    net::Adapter a;
    // Defaults set before the entry is applied: without type and status it becomes an operational
    // Ethernet adapter, and a wireless one starts out connected.
    a.type = kTypeEthernet;
    a.operStatus = 5;
    a.adminUp = true;
    net::WirelessInterface wifi;
    wifi.state = kWlanConnected;
    std::string ignored;
    ApplyAdapterFields(entry, "adapter", a, &wifi, ignored);
    // The GUID is derived from the friendly name, so later events can find the wireless interface
    // by computing it again from the name.
    const GUID guid = net::InterfaceGuidFromName(a.friendlyName);
    a.adapterName = net::FormatGuid(guid);
    a.description = a.friendlyName;
    // The wireless members were read for every type, but the interface is kept only when the type
    // is 71.
    if (a.type == kTypeIeee80211) {
        wifi.guid = guid;
        wifi.description = a.friendlyName;
        wireless.push_back(wifi);
    }
    adapters.push_back(std::move(a));
}

}  // namespace

void ScenarioRunner::ApplyStart() {
    std::vector<net::Adapter> adapters;
    std::vector<net::WirelessInterface> wireless;
    // The tables are built in full before the reset, then handed over whole.
    for (const auto& entry : adapters_) BuildAdapter(entry, adapters, wireless);
    SimNetwork::Reset();
    SimNetwork::SetAdapters(adapters);
    SimNetwork::SetWirelessInterfaces(wireless);
    SimHid::Reset();
    if (hasMcu_ && mcu_.pluggedAtStart)
        mcuPaths_ = SimHid::PlugComposite(mcu_.vendorId, mcu_.productId, mcu_.instance, mcu_.functions);
    LOG(INFO) << "scenario: " << adapters.size() << " adapter(s)"
              << (hasMcu_ ? (mcu_.pluggedAtStart ? ", MCU plugged" : ", MCU not plugged yet") : ", no MCU")
              << ", " << events_.size() << " event(s)";
}

// Destroying a joinable std::thread would terminate the process, and the worker uses this object's
// members.
ScenarioRunner::~ScenarioRunner() { Stop(); }

// Does nothing without events or when the worker already exists. stop_ is not cleared, so a Start
// after Stop gives a thread that ends at its first wait.
void ScenarioRunner::Start() {
    if (events_.empty() || thread_.joinable()) return;
    thread_ = std::thread(&ScenarioRunner::RunEvents, this);
}

// The flag is set under the mutex so that the worker cannot miss the wake-up between testing stop_
// and going to sleep. It may be called repeatedly or without a Start.
void ScenarioRunner::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ScenarioRunner::RunEvents() {
    // Every deadline counts from this one instant, so slow events do not push back later ones. If
    // the event at 1000 ms takes 200 ms, one at 3000 ms still waits until 3000; an event already
    // overdue runs at once.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& event : events_) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_until(lock, start + std::chrono::milliseconds(event.atMs), [&] { return stop_; }))
            return;
        // Released so that Stop can set its flag while an event is being applied. Stop then waits
        // in join for that event to finish.
        lock.unlock();
        LOG(INFO) << "scenario: " << event.action << " at " << event.atMs << " ms";
        Apply(event);
    }
}

void ScenarioRunner::Apply(const ScenarioEvent& event) {
    std::string ignored;
    const JsonValue& args = event.arguments;
    if (event.action == "plug-mcu") {
        // The new paths replace those of the previous plug, so unplug-mcu acts on the latest one.
        mcuPaths_ = SimHid::PlugComposite(mcu_.vendorId, mcu_.productId, mcu_.instance, mcu_.functions);
    } else if (event.action == "unplug-mcu") {
        for (const auto& path : mcuPaths_)
            if (!path.empty()) SimHid::Unplug(path);
    } else if (event.action == "set-mcu") {
        // Changes build up in answers_: a later set-mcu starts from what the earlier ones left,
        // not from the starting answers.
        ApplyMcuAnswers(args, "set-mcu", answers_, ignored);
        simMcu_->SetAnswers(answers_);
    } else if (event.action == "remove-adapter") {
        long long index = 0;
        GetInt(*args.Find("index"), 1, 0x7FFFFFFF, index);
        SimNetwork::RemoveAdapter(static_cast<std::uint32_t>(index));
    } else if (event.action == "add-adapter") {
        // BuildAdapter appends exactly one adapter, so front() is valid, and an interface only if
        // the adapter is wireless.
        std::vector<net::Adapter> adapters;
        std::vector<net::WirelessInterface> wireless;
        BuildAdapter(args, adapters, wireless);
        SimNetwork::AddAdapter(adapters.front());
        if (!wireless.empty()) {
            // The wireless table is replaced whole; keep the interfaces already there.
            auto current = std::vector<net::WirelessInterface>{};
            // The callback changes nothing and serves only to copy each interface out. The new
            // adapter's own index is skipped so that its interface is not listed twice.
            for (const auto& a : SimNetwork::Adapters())
                if (a.type == kTypeIeee80211 && a.index != adapters.front().index)
                    SimNetwork::UpdateWirelessInterface(net::InterfaceGuidFromName(a.friendlyName),
                                                        [&](net::WirelessInterface& w) { current.push_back(w); });
            current.push_back(wireless.front());
            SimNetwork::SetWirelessInterfaces(current);
        }
    } else if (event.action == "set-adapter") {
        long long index = 0;
        GetInt(*args.Find("index"), 1, 0x7FFFFFFF, index);
        // Adapters and wireless interfaces are updated separately, so the event is applied twice:
        // first to the adapter with no interface, then to the interface with a scratch adapter
        // that is thrown away. The name stays empty if the first callback does not run, and the
        // second pass is then skipped.
        std::string name;
        SimNetwork::UpdateAdapter(static_cast<std::uint32_t>(index), [&](net::Adapter& a) {
            ApplyAdapterFields(args, "set-adapter", a, nullptr, ignored);
            name = a.friendlyName;
        });
        if (!name.empty())
            SimNetwork::UpdateWirelessInterface(net::InterfaceGuidFromName(name), [&](net::WirelessInterface& w) {
                net::Adapter scratch;
                ApplyAdapterFields(args, "set-adapter", scratch, &w, ignored);
            });
    }
}

}  // namespace qxhost
