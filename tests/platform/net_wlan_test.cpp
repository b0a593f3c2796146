// The wireless client calls over the simulated network, and the adapter-name GUIDs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/SimNetworkWorld.h"
#include "platform/System.h"
#include "platform/Win32.h"

using platform::net::NetCall;
using platform::sim::SimNetwork;
using simnet::SimWlan;

namespace {

class NetWlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        SimNetwork::Reset();
        DWORD version = 0;
        ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &handle_), ERROR_SUCCESS);
        EXPECT_EQ(version, 2u);
        outstanding_ = platform::net::OutstandingWlanMemory();
    }
    void TearDown() override {
        EXPECT_EQ(WlanCloseHandle(handle_, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(platform::net::OutstandingWlanMemory(), outstanding_);
        SimNetwork::Reset();
    }

    HANDLE handle_ = nullptr;
    std::size_t outstanding_ = 0;
};

TEST_F(NetWlanTest, OpenAndCloseCheckTheirArguments) {
    DWORD version = 0;
    HANDLE h = nullptr;
    int reserved = 0;
    EXPECT_EQ(WlanOpenHandle(3, nullptr, &version, &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WlanOpenHandle(2, &reserved, &version, &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WlanOpenHandle(2, nullptr, nullptr, &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(WlanOpenHandle(1, nullptr, &version, &h), ERROR_SUCCESS);
    EXPECT_EQ(version, 1u);
    EXPECT_NE(h, handle_);
    EXPECT_EQ(WlanCloseHandle(h, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(WlanCloseHandle(h, nullptr), ERROR_INVALID_HANDLE);

    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    EXPECT_EQ(WlanEnumInterfaces(h, nullptr, &list), ERROR_INVALID_HANDLE);
    EXPECT_EQ(list, nullptr);
}

TEST_F(NetWlanTest, OpenFailsWhileTheServiceIsDownAndHandlesSurviveReset) {
    SimNetwork::FailNext(NetCall::WlanOpenHandle, 1, ERROR_SERVICE_NOT_ACTIVE);
    DWORD version = 0;
    HANDLE h = nullptr;
    EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &h), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(h, nullptr);
    SimNetwork::Reset();
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    ASSERT_EQ(WlanEnumInterfaces(handle_, nullptr, &list), ERROR_SUCCESS);
    WlanFreeMemory(list);
}

TEST_F(NetWlanTest, EnumInterfacesGivesEveryInterfaceInOrder) {
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    ASSERT_EQ(WlanEnumInterfaces(handle_, nullptr, &list), ERROR_SUCCESS);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->dwNumberOfItems, 0u);  // no wireless hardware is not a failure
    WlanFreeMemory(list);

    SimNetwork::SetWirelessInterfaces({SimWlan(9).Connected(), SimWlan(3), SimWlan(4).State(7)});
    ASSERT_EQ(WlanEnumInterfaces(handle_, nullptr, &list), ERROR_SUCCESS);
    ASSERT_EQ(list->dwNumberOfItems, 3u);
    EXPECT_EQ(list->InterfaceInfo[0].InterfaceGuid, simnet::GuidForIndex(9));
    EXPECT_EQ(list->InterfaceInfo[0].isState, wlan_interface_state_connected);
    EXPECT_EQ(list->InterfaceInfo[1].InterfaceGuid, simnet::GuidForIndex(3));
    EXPECT_EQ(list->InterfaceInfo[1].isState, wlan_interface_state_disconnected);
    EXPECT_EQ(list->InterfaceInfo[2].isState, wlan_interface_state_authenticating);
    EXPECT_EQ(platform::net::OutstandingWlanMemory(), outstanding_ + 1);
    WlanFreeMemory(list);
}

TEST_F(NetWlanTest, AvailableNetworksCarrySsidBytesAndFlags) {
    const std::string longSsid(40, 'L');
    SimNetwork::SetWirelessInterfaces({SimWlan(9)
                                           .Connected()
                                           .Network("Other", false)
                                           .Network("HomeNet", true)
                                           .Network(std::string("a\0b", 3), false)
                                           .Network(longSsid, false)});
    const GUID guid = simnet::GuidForIndex(9);
    PWLAN_AVAILABLE_NETWORK_LIST list = nullptr;
    ASSERT_EQ(WlanGetAvailableNetworkList(handle_, &guid,
                                          WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES,
                                          nullptr, &list),
              ERROR_SUCCESS);
    ASSERT_EQ(list->dwNumberOfItems, 4u);
    auto ssid = [](const WLAN_AVAILABLE_NETWORK& n) {
        return std::string(reinterpret_cast<const char*>(n.dot11Ssid.ucSSID),
                           n.dot11Ssid.uSSIDLength);
    };
    EXPECT_EQ(ssid(list->Network[0]), "Other");
    EXPECT_EQ(list->Network[0].dwFlags & WLAN_AVAILABLE_NETWORK_CONNECTED, 0u);
    EXPECT_EQ(ssid(list->Network[1]), "HomeNet");
    EXPECT_EQ(list->Network[1].dwFlags & WLAN_AVAILABLE_NETWORK_CONNECTED,
              WLAN_AVAILABLE_NETWORK_CONNECTED);
    EXPECT_EQ(ssid(list->Network[2]), std::string("a\0b", 3));
    EXPECT_EQ(list->Network[3].dot11Ssid.uSSIDLength, 32u);  // an SSID is at most 32 bytes
    WlanFreeMemory(list);

    const GUID unknown = simnet::GuidForIndex(77);
    list = nullptr;
    EXPECT_EQ(WlanGetAvailableNetworkList(handle_, &unknown, 0, nullptr, &list),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(WlanGetAvailableNetworkList(handle_, nullptr, 0, nullptr, &list),
              ERROR_INVALID_PARAMETER);
}

TEST_F(NetWlanTest, FreeMemoryIgnoresNullUnknownAndRepeatedPointers) {
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    ASSERT_EQ(WlanEnumInterfaces(handle_, nullptr, &list), ERROR_SUCCESS);
    WlanFreeMemory(nullptr);
    int local = 0;
    WlanFreeMemory(&local);
    WlanFreeMemory(list);
    WlanFreeMemory(list);
    EXPECT_EQ(platform::net::OutstandingWlanMemory(), outstanding_);
}

TEST(NetGuidTest, FormatIsUpperCaseInBraces) {
    const GUID g = {0x0000ABCD, 0x00EF, 0x1234, {0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67}};
    EXPECT_EQ(platform::net::FormatGuid(g), "{0000ABCD-00EF-1234-9ABC-DEF001234567}");
}

TEST(NetGuidTest, InterfaceGuidIsTheNameBasedUuidOfTheName) {
    // Known answers from an independent UUID version 5 implementation (Python's uuid.uuid5)
    // for the namespace {5C0E3A1D-7B42-4F8E-9D16-A2E4C3B07F51}.
    struct Case {
        std::string name;
        const char* guid;
    };
    const Case cases[] = {
        {"eth0", "{D9BB6036-9B81-5A33-B77B-D158DB8E1127}"},
        {"wlan0", "{981F1A39-4C2C-5264-9925-58A222A31CA0}"},
        {"lo", "{9E6E0056-0DA1-52B9-B04E-4E1C8DDAA558}"},
        {"", "{16612A29-6586-5FFD-9F70-7A2698ED68EF}"},
        {"veth-qx0", "{BBDDDD33-BC32-5261-9020-0C990A9CA393}"},
        {"Ethernet 2 \xE2\x80\x93 B\xC3\xBCro", "{6289A8AA-3157-538A-B05F-8349714CDA0F}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::net::FormatGuid(platform::net::InterfaceGuidFromName(c.name)), c.guid);
    }
    // Lengths around the SHA-1 block boundaries (the 16 namespace bytes come first).
    const Case padded[] = {
        {std::string(39, 'x'), "{69E56706-3ECA-5D2C-9E0C-4C5CFBDEE7CB}"},
        {std::string(40, 'x'), "{7346AC15-BCEC-5234-8F5E-08C9B4812C59}"},
        {std::string(48, 'x'), "{13985AD9-DBFD-56BD-B603-4AF8034FABFD}"},
        {std::string(200, 'x'), "{A656B623-B2D2-5C29-9F5A-900B134154D1}"},
    };
    for (const Case& c : padded) {
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(platform::net::FormatGuid(platform::net::InterfaceGuidFromName(c.name)), c.guid);
    }
}

}  // namespace
