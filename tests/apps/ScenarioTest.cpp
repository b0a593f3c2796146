// Scenario files: which files are refused and with which message, and what a valid one puts
// into the simulated system (adapters, wireless interfaces, the MCU's HID interfaces), at
// start and through its timed events.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/AppsTestSupport.h"
#include "platform/LogRoute.h"
#include "platform/Scenario.h"
#include "platform/System.h"
#include "platform/ThreadLaunch.h"
#include "platform/net/NetworkSystem.h"
#include "platform/scenario/ScenarioRunner.h"
#include "platform/sim/SimHid.h"
#include "platform/sim/SimNetwork.h"

namespace platform {
namespace scenario {
namespace {

namespace net = platform::net;
using platform::sim::SimHid;
using platform::sim::SimNetwork;

// Closes the paths that HidPath builds. Tests compare these paths as whole strings, so its letter
// case and braces count.
const char* const kHidGuid = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// `collection`: the 0-based collection index in the instance part (0 for a function
// without collections).
std::string HidPath(const std::string& ids, const std::string& instance, int collection) {
    // Holds the four hex digits and the terminating zero, with room to spare for the small indices
    // used here.
    char n[8];
    std::snprintf(n, sizeof n, "%04x", collection);
    // For the ids "vid_3b9e&pid_0f15&mi_00", the instance "1a2b3c4d" and collection 0, the part
    // between the "hid#" and the GUID becomes vid_3b9e&pid_0f15&mi_00#7&1a2b3c4d&0&0000#. The '#'
    // signs separate the parts, which is why a scenario's own instance text may not contain one.
    return "\\\\?\\hid#" + ids + "#7&" + instance + "&0&" + n + "#" + kHidGuid;
}

// Applies scenario texts and reads the result back from the simulated system rather than from the
// runner. SimNetwork and SimHid are reached through static calls, so what a test sees there is
// shared by the whole process and not owned by the fixture.
class ScenarioTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated)); }

    // Loads a scenario and fills the simulated system with its starting world; the events wait for
    // the runner's Start. On a refused text the EXPECT records the message but null is still
    // returned, so callers assert the runner before they use it.
    std::unique_ptr<ScenarioRunner> Apply(const std::string& text) {
        std::string error;
        auto runner = ScenarioRunner::FromText(text, error);
        EXPECT_TRUE(runner) << error;
        return runner;
    }

    static std::vector<net::WirelessInterface> Wireless() {
        std::vector<net::WirelessInterface> out;
        // A result of 0 means success. EXPECT is used because ASSERT returns without a value and
        // does not compile in a function that returns one.
        EXPECT_EQ(platform::sim::SimNetworkSystem().WirelessInterfaces(out), 0u);
        return out;
    }
    // The interface GUID is worked out from the adapter's name, so no lookup in the adapter table
    // is needed. An empty result can mean a failed call or a list without networks; the tests
    // therefore compare it with non-empty names only.
    static std::string Ssid(const std::string& adapterName) {
        std::vector<net::WirelessNetwork> networks;
        if (platform::sim::SimNetworkSystem().AvailableNetworks(
                net::InterfaceGuidFromName(adapterName), networks) != 0 ||
            networks.empty())
            return "";
        return networks.front().ssid;
    }
    // The result points into the vector passed in and lives no longer than it. Callers keep the
    // adapter list in a local variable first instead of passing a temporary, and check for null
    // when the index may be absent.
    static const net::Adapter* Find(const std::vector<net::Adapter>& all, std::uint32_t index) {
        for (const auto& a : all)
            if (a.index == index) return &a;
        return nullptr;
    }
};

// Each text has one mistake, and the whole message is compared, place included. Places are member
// paths with 0-based positions, such as adapters[1].mac for the second adapter; mistakes in the
// JSON syntax give a byte offset instead. In {"a":1,} the closing brace after the comma is byte 7.
TEST_F(ScenarioTest, BadFilesAreRefusedNamingThePlace) {
    const std::string eth = R"({"index": 2, "name": "eth0"})";
    const std::string wifi = R"({"index": 3, "name": "wlan0", "type": "wifi"})";
    struct Case {
        std::string text;
        std::string error;
    };
    // Many values sit just past a limit: an SSID of 33 bytes against 32, a delay of 60001 ms
    // against 60000, product 3904 against 3903, a MAC text of 20 characters against 17. An empty
    // mcu object counts as an MCU, so event cases carry one where the missing MCU is not the
    // mistake under test. An event is named by its position in the file even though the checks
    // follow time: the set at 200 ms is events[0] although the removal at 100 ms comes before it.
    const Case cases[] = {
        // the document
        {"[]", "the scenario is not a JSON object"},
        {"{\"a\":1,}", "offset 7: member name expected"},
        {R"({"adapter": []})", "adapter: unknown member"},
        {R"({"description": 5})", "description: a string expected"},
        // adapters
        {R"({"adapters": {}})", "adapters: an array expected"},
        {R"({"adapters": [5]})", "adapters[0]: an object expected"},
        {R"({"adapters": [{"name": "eth0"}]})", "adapters[0].index: required"},
        {R"({"adapters": [{"index": 2}]})", "adapters[0].name: required"},
        {R"({"adapters": [{"index": 0, "name": "eth0"}]})",
         "adapters[0].index: a whole number from 1 to 2147483647 expected"},
        {R"({"adapters": [{"index": 1.5, "name": "eth0"}]})",
         "adapters[0].index: a whole number from 1 to 2147483647 expected"},
        {R"({"adapters": [{"index": "2", "name": "eth0"}]})",
         "adapters[0].index: a whole number from 1 to 2147483647 expected"},
        {R"({"adapters": [{"index": 2, "name": ""}]})", "adapters[0].name: must not be empty"},
        {R"({"adapters": [{"index": 2, "name": 7}]})", "adapters[0].name: a string expected"},
        {"{\"adapters\": [" + eth +
             R"(, {"index": 3, "name": "eth1", "mac": "00:1a:2b:3c:4d:zz"}]})",
         "adapters[1].mac: a hardware address like 00:1a:2b:3c:4d:5e expected"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "addresses": ["192.168.1.300/24"]}]})",
         "adapters[0].addresses: \"192.168.1.300/24\" is not an address like 192.168.1.10/24"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "gateways": "192.168.1.1"}]})",
         "adapters[0].gateways: an array of strings expected"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "dhcpServers": ["1.2.3"]}]})",
         "adapters[0].dhcpServers: \"1.2.3\" is not an IPv4 address"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "type": "token-ring"}]})",
         "adapters[0].type: ethernet, wifi, ppp, tunnel, loopback, other or a type number "
         "expected"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "status": 6}]})",
         "adapters[0].status: an operational status name or 0..5 expected"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "ssid": "Net"}]})",
         "adapters[0].ssid: only for a wifi adapter"},
        {R"({"adapters": [{"index": 3, "name": "wlan0", "type": "wifi", "ssid": ")" +
             std::string(33, 's') + "\"}]}",
         "adapters[0].ssid: at most 32 bytes"},
        {R"({"adapters": [{"index": 3, "name": "wlan0", "type": "wifi", "wifiConnected": 1}]})",
         "adapters[0].wifiConnected: true or false expected"},
        {R"({"adapters": [{"index": 2, "name": "eth0", "adress": "x"}]})",
         "adapters[0].adress: unknown member"},
        {"{\"adapters\": [" + eth + R"(, {"index": 2, "name": "eth1"}]})",
         "adapters[1].index: 2 is used by an earlier adapter"},
        // mcu
        {R"({"mcu": []})", "mcu: an object expected"},
        {R"({"mcu": {"family": "700"}})", "mcu.family: 638, 309, touch or common expected"},
        {R"({"mcu": {"family": 638}})", "mcu.family: a string expected"},
        {R"({"mcu": {"family": "common", "product": 3904}})",
         "mcu.product: a whole number from 3872 to 3903 expected"},
        {R"({"mcu": {"instance": "a#b"}})",
         "mcu.instance: a non-empty text without '#' or '\\' expected"},
        {R"({"mcu": {"instance": ""}})",
         "mcu.instance: a non-empty text without '#' or '\\' expected"},
        {R"({"mcu": {"plugged": "yes"}})", "mcu.plugged: true or false expected"},
        {R"({"mcu": {"macs": ["00-11-22-33-44-55-66"]}})",
         "mcu.macs: \"00-11-22-33-44-55-66\" is longer than 17 characters"},
        {R"({"mcu": {"macs": "00-11-22-33-44-55"}})", "mcu.macs: an array of strings expected"},
        {R"({"mcu": {"networkType": 128}})",
         "mcu.networkType: a whole number from -128 to 127 expected"},
        {R"({"mcu": {"networkState": -1}})",
         "mcu.networkState: a whole number from 0 to 255 expected"},
        {R"({"mcu": {"delayMs": 60001}})", "mcu.delayMs: a whole number from 0 to 60000 expected"},
        {R"({"mcu": {"macRecordsPerReport": 4}})",
         "mcu.macRecordsPerReport: a whole number from 1 to 3 expected"},
        {R"({"mcu": {"colour": "red"}})", "mcu.colour: unknown member"},
        // events
        {R"({"events": {}})", "events: an array expected"},
        {R"({"events": [[]]})", "events[0]: an object expected"},
        {R"({"mcu": {}, "events": [{"action": "plug-mcu"}]})", "events[0].atMs: required"},
        {R"({"mcu": {}, "events": [{"atMs": 5}]})", "events[0].action: required"},
        {R"({"mcu": {}, "events": [{"atMs": -1, "action": "plug-mcu"}]})",
         "events[0].atMs: a whole number from 0 to 86400000 expected"},
        {R"({"mcu": {}, "events": [{"atMs": 0, "action": "explode"}]})",
         "events[0].action: plug-mcu, unplug-mcu, set-mcu, add-adapter, set-adapter or "
         "remove-adapter expected"},
        {R"({"events": [{"atMs": 0, "action": "plug-mcu"}]})", "events[0]: plug-mcu needs an mcu"},
        {R"({"events": [{"atMs": 0, "action": "set-mcu", "ip": "1.2.3.4"}]})",
         "events[0]: set-mcu needs an mcu"},
        {R"({"mcu": {}, "events": [{"atMs": 0, "action": "unplug-mcu", "index": 2}]})",
         "events[0].index: unknown member"},
        {R"({"mcu": {}, "events": [{"atMs": 0, "action": "set-mcu", "family": "309"}]})",
         "events[0].family: unknown member"},
        {R"({"mcu": {}, "events": [{"atMs": 0, "action": "set-mcu", "networkState": 300}]})",
         "events[0].networkState: a whole number from 0 to 255 expected"},
        {R"({"events": [{"atMs": 0, "action": "remove-adapter"}]})", "events[0].index: required"},
        {R"({"events": [{"atMs": 100, "action": "set-adapter", "index": 9, "status": 2}]})",
         "events[0].index: no adapter with index 9 at 100 ms"},
        {"{\"adapters\": [" + eth +
             R"(], "events": [{"atMs": 0, "action": "remove-adapter", "index": 2, "name": "x"}]})",
         "events[0].name: unknown member"},
        // Events are checked in the order they run: this set comes after the removal.
        {"{\"adapters\": [" + eth + R"(], "events": [
            {"atMs": 200, "action": "set-adapter", "index": 2, "status": "disconnected"},
            {"atMs": 100, "action": "remove-adapter", "index": 2}]})",
         "events[0].index: no adapter with index 2 at 200 ms"},
        {"{\"adapters\": [" + eth +
             R"(], "events": [{"atMs": 100, "action": "add-adapter", "index": 2, "name": "eth1"}]})",
         "events[0].index: an adapter with index 2 exists at 100 ms"},
        {R"({"events": [{"atMs": 100, "action": "add-adapter", "name": "eth1"}]})",
         "events[0].index: required"},
        {"{\"adapters\": [" + eth +
             R"(], "events": [{"atMs": 0, "action": "set-adapter", "index": 2, "type": "wifi"}]})",
         "events[0].type: an adapter's type cannot change (remove it and add another)"},
        {"{\"adapters\": [" + eth +
             R"(], "events": [{"atMs": 0, "action": "set-adapter", "index": 2, "ssid": "Net"}]})",
         "events[0].ssid: only for a wifi adapter"},
        {"{\"adapters\": [" + wifi +
             R"(], "events": [{"atMs": 0, "action": "set-adapter", "index": 3, "mac": "nope"}]})",
         "events[0].mac: a hardware address like 00:1a:2b:3c:4d:5e expected"},
    };
    for (const Case& c : cases) {
        // Adds the scenario text to a failure, as the table's rows have no names.
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(ScenarioRunner::FromText(c.text, error, false), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

// Failures to read the file start with "cannot read the scenario file", while mistakes in its
// content start with the path and then carry the same text that FromText gives.
TEST_F(ScenarioTest, LoadNamesTheFileAndReadsNoMoreThanTheLimit) {
    char dir[] = "/tmp/qxmp-scenario-XXXXXX";
    // mkdtemp writes the folder's final name over the X characters, so dir has to be a writable
    // array and is copied into base only afterwards.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string base = dir;
    std::string error;

    EXPECT_EQ(ScenarioRunner::Load(base + "/missing.json", error), nullptr);
    EXPECT_EQ(error,
              "cannot read the scenario file " + base + "/missing.json: No such file or directory");

    // A folder can be opened for reading on Linux, so it needs a refusal of its own instead of an
    // error from open.
    EXPECT_EQ(ScenarioRunner::Load(base, error), nullptr);
    EXPECT_EQ(error, "cannot read the scenario file " + base + ": not a regular file");

    const std::string bad = base + "/bad.json";
    // The temporary stream is destroyed at the end of the statement, which writes the text out and
    // closes the file before Load reads it.
    std::ofstream(bad) << R"({"adapters": [{"index": 2}]})";
    EXPECT_EQ(ScenarioRunner::Load(bad, error), nullptr);
    EXPECT_EQ(error, bad + ": adapters[0].name: required");

    // The description alone fills the limit and the JSON around it adds 19 bytes. The text is
    // otherwise a valid scenario, so its size is the one reason to refuse it.
    const std::string big = base + "/big.json";
    {
        // The inner block closes the stream, so the whole file is on disk before Load runs.
        std::ofstream out(big);
        out << "{\"description\": \"" << std::string(kJsonMaxInput, 'x') << "\"}";
    }
    EXPECT_EQ(ScenarioRunner::Load(big, error), nullptr);
    EXPECT_EQ(error, big + ": offset 0: file larger than 1 MiB");

    // rmdir removes empty folders only, so the files have to go first.
    for (const std::string& f : {bad, big}) std::remove(f.c_str());
    ::rmdir(dir);
}

// Runs the loader over the JSON files in the source tree's scenarios folder, so a change to the
// format that breaks one of them shows up here. A new file in that folder is picked up without a
// change to this test.
TEST_F(ScenarioTest, CommittedScenariosAreValid) {
    const std::string folder = std::string(QXMP_SOURCE_DIR) + "/scenarios";
    DIR* d = ::opendir(folder.c_str());
    ASSERT_NE(d, nullptr) << folder;
    int checked = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The length is checked first because name.size() - 5 would wrap around for shorter names
        // such as "." and "..".
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        SCOPED_TRACE(name);
        std::string error;
        // EXPECT lets the loop go on, so one run reports every bad file and still closes the
        // folder.
        EXPECT_NE(ScenarioRunner::Load(folder + "/" + name, error), nullptr) << error;
        ++checked;
    }
    ::closedir(d);
    // Without this an empty folder would pass, since the loop would have checked nothing.
    EXPECT_GE(checked, 2);
}

// Start is never called: the starting world is in place as soon as the scenario is loaded. The
// text leaves members out on purpose, so the test also fixes what they default to.
TEST_F(ScenarioTest, StartingWorldAppearsInTheSimulatedSystem) {
    auto runner = Apply(R"({
      "adapters": [
        {"index": 2, "name": "eth0", "mac": "00:1a:2b:3c:4d:5e", "addresses": ["192.168.1.10/24", "10.1.1.1/8"],
         "gateways": ["192.168.1.1"], "dhcpServers": ["192.168.1.2"], "dnsSuffix": "office.example"},
        {"index": 3, "name": "wlan0", "type": "wifi", "status": "disconnected", "mac": "00-1a-2b-3c-4d-60",
         "ssid": "OfficeWiFi", "wifiConnected": false},
        {"index": 4, "name": "lo", "type": 24}
      ],
      "mcu": {"plugged": true}
    })");
    ASSERT_TRUE(runner);

    const auto adapters = SimNetwork::Adapters();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].index, 2u);  // file order is the system's order
    EXPECT_EQ(adapters[2].index, 4u);
    const net::Adapter& eth = adapters[0];
    // The scenario gives eth0 neither type nor status; the defaults are an ethernet adapter (6)
    // that is up (5), while "wifi" gives 71 and a type number such as 24 is taken over as it is.
    EXPECT_EQ(eth.type, 6u);
    EXPECT_EQ(eth.operStatus, 5u);
    EXPECT_TRUE(eth.adminUp);
    EXPECT_EQ(eth.friendlyName, "eth0");
    // The adapter's system name is the text form of a GUID derived from its scenario name. The
    // wireless interface is matched to its adapter through this same GUID further down.
    EXPECT_EQ(eth.adapterName, net::FormatGuid(net::InterfaceGuidFromName("eth0")));
    // Colons separate the bytes here and dashes in wlan0's address; the loader takes both.
    EXPECT_EQ(eth.mac, (std::vector<std::uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    ASSERT_EQ(eth.addresses.size(), 2u);
    EXPECT_EQ(net::FormatIpv4(eth.addresses[0].address), "192.168.1.10");
    EXPECT_EQ(eth.addresses[0].prefixLength, 24);
    ASSERT_EQ(eth.gateways.size(), 1u);
    EXPECT_EQ(net::FormatIpv4(eth.gateways[0]), "192.168.1.1");
    ASSERT_EQ(eth.dhcpServers.size(), 1u);
    EXPECT_EQ(net::FormatIpv4(eth.dhcpServers[0]), "192.168.1.2");
    EXPECT_EQ(eth.dnsSuffix, "office.example");
    EXPECT_EQ(adapters[1].type, 71u);
    // The name "disconnected" becomes status 2 and also clears adminUp, which eth0 has set.
    EXPECT_EQ(adapters[1].operStatus, 2u);
    EXPECT_FALSE(adapters[1].adminUp);
    EXPECT_EQ(adapters[2].type, 24u);

    // Only the wifi adapter has a wireless interface, joined to it by its GUID.
    const auto wireless = Wireless();
    ASSERT_EQ(wireless.size(), 1u);
    EXPECT_EQ(net::FormatGuid(wireless[0].guid), adapters[1].adapterName);
    EXPECT_EQ(wireless[0].state, 4u);  // not connected
    EXPECT_EQ(Ssid("wlan0"), "OfficeWiFi");

    // The 638 board's two interfaces; the MCU's paths are known to the runner.
    const std::string mi00 = HidPath("vid_3b9e&pid_0f15&mi_00", "1a2b3c4d", 0);
    // The scenario names neither family nor instance, so the product id and the instance 1a2b3c4d
    // are defaults. Both paths end in 0000 because these are two separate interfaces, not two
    // collections of one.
    const std::string mi01 = HidPath("vid_3b9e&pid_0f15&mi_01", "1a2b3c4d", 0);
    EXPECT_TRUE(SimHid::IsPlugged(mi00));
    EXPECT_TRUE(SimHid::IsPlugged(mi01));
    // The order counts as well: McuPaths lists the interfaces in the order they are shown here.
    EXPECT_EQ(runner->McuPaths(), (std::vector<std::string>{mi00, mi01}));
}

// Collections are counted from 1 in the ids and from 0 in the instance part, so col02 goes with
// 0001. The common family puts its product number into the path in hex: 3873 is 0x0f21, hence
// pid_0f21. An MCU that starts unplugged has no paths at all.
TEST_F(ScenarioTest, EachMcuFamilyShowsItsInterfaces) {
    struct Case {
        const char* mcu;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {R"({"family": "309", "instance": "abc"})",
         {HidPath("vid_10e0&pid_aa55&col01", "abc", 0),
          HidPath("vid_10e0&pid_aa55&col02", "abc", 1)}},
        {R"({"family": "touch"})",
         {HidPath("vid_3b9e&pid_0001&col01", "1a2b3c4d", 0),
          HidPath("vid_3b9e&pid_0001&col02", "1a2b3c4d", 1),
          HidPath("vid_3b9e&pid_0001&col03", "1a2b3c4d", 2)}},
        {R"({"family": "common", "product": 3873})",
         {HidPath("vid_3b9e&pid_0f21&mi_00&col01", "1a2b3c4d", 0),
          HidPath("vid_3b9e&pid_0f21&mi_00&col02", "1a2b3c4d", 1)}},
        {R"({"plugged": false})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mcu);
        // The runner lives for one turn of the loop, so it is gone before the next family is
        // applied.
        auto runner = Apply(std::string("{\"mcu\": ") + c.mcu + "}");
        ASSERT_TRUE(runner);
        EXPECT_EQ(runner->McuPaths(), c.paths);
        // McuPaths is only the runner's own record; this asks the simulated HID system itself.
        for (const auto& path : c.paths) EXPECT_TRUE(SimHid::IsPlugged(path)) << path;
    }
}

// The thread that runs the events cannot be created: Start says so, and a later Start runs
// them.
TEST_F(ScenarioTest, EventsThreadThatCannotBeCreatedIsReported) {
    auto runner = Apply(R"({
      "adapters": [{"index": 2, "name": "eth0", "addresses": ["192.168.1.10/24"]}],
      "events": [{"atMs": 0, "action": "set-adapter", "index": 2, "dnsSuffix": "done"}]
    })");
    ASSERT_TRUE(runner);
    // Makes just the next launch under this name fail, so the first Start meets the failure and
    // the second one does not.
    platform::FailThreadLaunches("scenario events", 1);
    std::string error;
    EXPECT_FALSE(runner->Start(&error));
    // This is the system's text for EAGAIN, the error pthread_create gives when a thread cannot be
    // had.
    EXPECT_EQ(error, "Resource temporarily unavailable");
    EXPECT_TRUE(runner->Start(&error));
    // The event is due at 0 ms but runs on the runner's thread, so its effect has to be waited for
    // even after Start has returned true.
    EXPECT_TRUE(appstest::WaitUntil([&] {
        const auto all = SimNetwork::Adapters();
        const net::Adapter* eth = Find(all, 2);
        return eth != nullptr && eth->dnsSuffix == "done";
    }));
    runner->Stop();
}

TEST_F(ScenarioTest, EventsChangeTheWorldInTimeOrder) {
    // File order differs from time order; the last event (by time) is the marker that all
    // have run.
    auto runner = Apply(R"({
      "adapters": [
        {"index": 2, "name": "eth0", "addresses": ["192.168.1.10/24"]},
        {"index": 3, "name": "wlan0", "type": "wifi", "ssid": "Old"},
        {"index": 4, "name": "wlan1", "type": "wifi", "ssid": "Gone"}
      ],
      "events": [
        {"atMs": 40, "action": "set-adapter", "index": 2, "dnsSuffix": "done"},
        {"atMs": 0, "action": "set-adapter", "index": 2, "status": "disconnected", "addresses": ["10.0.0.9/8"]},
        {"atMs": 10, "action": "set-adapter", "index": 3, "ssid": "New", "wifiConnected": false},
        {"atMs": 20, "action": "add-adapter", "index": 7, "name": "wlan7", "type": "wifi", "ssid": "Added"},
        {"atMs": 30, "action": "remove-adapter", "index": 4}
      ]
    })");
    ASSERT_TRUE(runner);
    ASSERT_EQ(runner->Events().size(), 5u);
    // Events() gives the events sorted by time, not as the file lists them: the event for 40 ms
    // comes first in the file and last here.
    EXPECT_EQ(runner->Events().front().atMs, 0);
    EXPECT_EQ(runner->Events().back().atMs, 40);
    runner->Start();
    ASSERT_TRUE(appstest::WaitUntil([&] {
        const auto all = SimNetwork::Adapters();
        const net::Adapter* eth = Find(all, 2);
        return eth != nullptr && eth->dnsSuffix == "done";
    }));
    // Stopped before the world is inspected, so nothing changes it during the checks below.
    runner->Stop();

    const auto adapters = SimNetwork::Adapters();
    // Three at the start, plus wlan7, minus wlan1.
    ASSERT_EQ(adapters.size(), 3u);
    const net::Adapter* eth = Find(adapters, 2);
    ASSERT_NE(eth, nullptr);
    // The event at 40 ms touched the same adapter but named only dnsSuffix. Status and address
    // still come from the event at 0 ms, so a set changes the members it names and leaves the
    // others alone.
    EXPECT_EQ(eth->operStatus, 2u);
    EXPECT_FALSE(eth->adminUp);
    // The new list replaced the old address; it was not added to it.
    ASSERT_EQ(eth->addresses.size(), 1u);
    EXPECT_EQ(net::FormatIpv4(eth->addresses[0].address), "10.0.0.9");
    EXPECT_EQ(Find(adapters, 4), nullptr);
    const net::Adapter* added = Find(adapters, 7);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(adapters.back().index, 7u);  // added at the end
    EXPECT_EQ(added->type, 71u);

    // The wireless table follows: wlan0 changed, wlan1 gone with its adapter, wlan7 added.
    const auto wireless = Wireless();
    ASSERT_EQ(wireless.size(), 2u);
    EXPECT_EQ(Ssid("wlan0"), "New");
    EXPECT_EQ(Ssid("wlan7"), "Added");
    // The order of the wireless table is not assumed: wlan0's entry is found by its GUID, and no
    // entry may carry the GUID of the removed wlan1.
    for (const auto& w : wireless) {
        if (net::FormatGuid(w.guid) == Find(adapters, 3)->adapterName) {
            EXPECT_EQ(w.state, 4u);
        }
        EXPECT_NE(net::FormatGuid(w.guid), net::FormatGuid(net::InterfaceGuidFromName("wlan1")));
    }
}

// All events are due at 0 ms, so the test depends on events with equal times keeping their order
// in the file. The MCU goes from off to on, stays on, goes off, stays off, goes on, takes its
// settings and goes off; the adapter event at the end then marks that the others have run.
TEST_F(ScenarioTest, McuEventsPlugAndUnplug) {
    // A second plug while plugged changes nothing, and the unplug after it still unplugs.
    auto runner = Apply(R"({
      "adapters": [{"index": 2, "name": "eth0"}],
      "mcu": {"plugged": false},
      "events": [
        {"atMs": 0, "action": "plug-mcu"},
        {"atMs": 0, "action": "plug-mcu"},
        {"atMs": 0, "action": "unplug-mcu"},
        {"atMs": 0, "action": "unplug-mcu"},
        {"atMs": 0, "action": "plug-mcu"},
        {"atMs": 0, "action": "set-mcu", "ip": "10.9.9.9", "silent": true},
        {"atMs": 0, "action": "unplug-mcu"},
        {"atMs": 0, "action": "set-adapter", "index": 2, "dnsSuffix": "done"}
      ]
    })");
    ASSERT_TRUE(runner);
    const std::string mi00 = HidPath("vid_3b9e&pid_0f15&mi_00", "1a2b3c4d", 0);
    // Checked before Start, so that the later check cannot pass merely because the starting state
    // was ignored.
    EXPECT_FALSE(SimHid::IsPlugged(mi00));
    runner->Start();
    ASSERT_TRUE(
        appstest::WaitUntil([] { return SimNetwork::Adapters().front().dnsSuffix == "done"; }));
    runner->Stop();
    // The system and the runner's own record both have to show the last unplug.
    EXPECT_FALSE(SimHid::IsPlugged(mi00));
    EXPECT_TRUE(runner->McuPaths().empty());
}

TEST_F(ScenarioTest, PlugEventBringsTheMcuBack) {
    auto runner = Apply(R"({
      "mcu": {"instance": "feed"},
      "events": [{"atMs": 0, "action": "unplug-mcu"}, {"atMs": 30, "action": "plug-mcu"}]
    })");
    ASSERT_TRUE(runner);
    const std::string mi00 = HidPath("vid_3b9e&pid_0f15&mi_00", "feed", 0);
    // An mcu object without "plugged" starts plugged in; the unplug event needs that to have
    // something to do.
    ASSERT_TRUE(SimHid::IsPlugged(mi00));
    runner->Start();
    // The 30 ms between the two events are the window in which this wait has to see the MCU gone.
    // Moving them closer together could let the plug event come first and the wait miss it.
    ASSERT_TRUE(appstest::WaitUntil([&] { return !SimHid::IsPlugged(mi00); }));
    ASSERT_TRUE(appstest::WaitUntil([&] { return SimHid::IsPlugged(mi00); }));
    runner->Stop();  // the plug event has finished, paths recorded
    // The default family shows two interfaces, and both are recorded again after the second plug.
    EXPECT_EQ(runner->McuPaths().size(), 2u);
}

// The one event is a minute away. Stop must wake the waiting thread instead of sitting out that
// time; five seconds leaves room for a slow machine and is still far below the minute.
TEST_F(ScenarioTest, StopEndsTheRunBeforeLaterEvents) {
    auto runner = Apply(R"({
      "adapters": [{"index": 2, "name": "eth0"}],
      "events": [{"atMs": 60000, "action": "remove-adapter", "index": 2}]
    })");
    ASSERT_TRUE(runner);
    runner->Start();
    const auto before = std::chrono::steady_clock::now();
    runner->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The adapter is still there, so Stop dropped the pending event and did not run it early.
    EXPECT_EQ(SimNetwork::Adapters().size(), 1u);
}

// The scenario's own lines take the log road like every other line, so a host's sink gets
// them (and glog, never initialised by such a host, prints nothing of them).
TEST_F(ScenarioTest, ItsLinesReachTheHostsSink) {
    std::vector<std::string> texts;
    // The sink holds a reference to texts, so it must not outlive this test.
    platform::SetLogRouteSink([&texts](int severity, const char*, int, const std::string& text) {
        // Keeps severity 0 (info) lines only; the line that sums up the scenario is one.
        if (severity == 0) texts.push_back(text);
    });
    // Loading alone writes the line, so there is no need for Start while the sink is in place.
    auto runner = Apply(R"({"adapters": [{"index": 2, "name": "eth0"}]})");
    // Taken out before the ASSERT, which may leave the function early and would leave the sink
    // with a reference to a dead vector.
    platform::SetLogRouteSink(nullptr);
    ASSERT_TRUE(runner);
    EXPECT_EQ(texts, std::vector<std::string>{"scenario: 1 adapter(s), no MCU, 0 event(s)"});
}

// What a host calls: the same checks and messages as the runner's, the world filled and the
// events running; a second file replaces the first's world and events.
TEST_F(ScenarioTest, LoadScenarioFillsTheSimulationAndRunsItsEvents) {
    char dir[] = "/tmp/qxmp-load-scenario-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string bad = std::string(dir) + "/bad.json";
    const std::string first = std::string(dir) + "/first.json";
    const std::string second = std::string(dir) + "/second.json";
    std::ofstream(bad) << R"({"adapters": [{"index": 2, "mac": "nonsense", "name": "eth0"}]})";
    std::ofstream(first) << R"({
      "adapters": [{"index": 2, "name": "eth0", "addresses": ["192.168.1.10/24"]}],
      "events": [{"atMs": 0, "action": "set-adapter", "index": 2, "dnsSuffix": "done"},
                 {"atMs": 60000, "action": "remove-adapter", "index": 2}]
    })";
    std::ofstream(second) << R"({"adapters": [{"index": 7, "name": "eth9"}]})";

    std::string error, runnerError;
    // The same bad file goes through both entry points, and equal messages show that LoadScenario
    // adds or drops nothing for mistakes in the content.
    EXPECT_FALSE(LoadScenario(bad, &error));
    EXPECT_EQ(ScenarioRunner::Load(bad, runnerError), nullptr);
    EXPECT_EQ(error, runnerError);
    EXPECT_EQ(error, bad + ": adapters[0].mac: a hardware address like 00:1a:2b:3c:4d:5e expected");
    // The error pointer may be null when the caller does not want the message.
    EXPECT_FALSE(LoadScenario(std::string(dir) + "/missing.json", nullptr));

    ASSERT_TRUE(LoadScenario(first, &error)) << error;
    EXPECT_EQ(CurrentSystem(), SystemKind::Simulated);
    // Nobody calls Start here: the change can come only from events that LoadScenario set running
    // itself. The second event is a minute away and keeps that run alive until the next load.
    EXPECT_TRUE(appstest::WaitUntil([&] {
        const auto all = SimNetwork::Adapters();
        return all.size() == 1 && all[0].index == 2 && all[0].dnsSuffix == "done";
    }));

    // The first file's later event never comes: its run ended with the second load.
    ASSERT_TRUE(LoadScenario(second, &error)) << error;
    auto all = SimNetwork::Adapters();
    // Only the second file's adapter is left, so a load replaces the earlier world and does not
    // add to it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].friendlyName, "eth9");

    // The first file is used again because it has events and so needs the thread; the second file
    // has none. The message puts its own opening before the system's text, which tells this
    // failure from a refused file.
    FailThreadLaunches("scenario events", 1);
    EXPECT_FALSE(LoadScenario(first, &error));
    EXPECT_EQ(error, "cannot run the scenario's events: Resource temporarily unavailable");
    StopScenario();
    StopScenario();  // nothing runs: nothing happens

    // The folder must be empty before rmdir can remove it.
    for (const std::string& f : {bad, first, second}) std::remove(f.c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace scenario
}  // namespace platform
