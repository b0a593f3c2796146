// Helpers of the HID seam tests: a fixture on the simulated system, the SetupAPI walk the
// MCU code does, and waiting for a condition with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Wait.h"
#include "platform/System.h"
#include "platform/Win32.h"
#include "platform/sim/SimHid.h"

namespace hidtest {

constexpr auto kDeadline = std::chrono::seconds(10);

// Polls `condition` until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = kDeadline) {
    return qxtest::WaitUntil(condition, deadline);
}

class SimHidTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::UseSystem(platform::SystemKind::Simulated));
        platform::sim::SimHid::Reset();
    }
    void TearDown() override { platform::sim::SimHid::Reset(); }
};

// Every device path that SetupAPI lists, walked as the MCU code walks it.
inline std::vector<std::string> WalkPaths() {
    std::vector<std::string> paths;
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO list =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) return paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(list, nullptr, &guid, index, &data)) break;
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &size, nullptr);
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(list, &data, detail, size, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
        std::free(detail);
    }
    SetupDiDestroyDeviceInfoList(list);
    return paths;
}

inline HANDLE Open(const std::string& path, DWORD access) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline platform::sim::Report Bytes(std::initializer_list<int> bytes) {
    platform::sim::Report report;
    for (int b : bytes) report.push_back(static_cast<std::uint8_t>(b));
    return report;
}

}  // namespace hidtest
