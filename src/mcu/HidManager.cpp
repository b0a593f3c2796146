#include "mcu/HidManager.h"

#include <algorithm>
#include <cstdio>

#include "mcu/McuReport.h"
#include "netinfo/NetcomLog.h"

namespace {

constexpr DWORD kRetryPauseMs = 50;

std::string HexText(std::uint16_t value) {
    char text[10];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

HidManager::HidManager(const HidIdPair* ids, std::uint32_t count, const std::string& pathFilter)
    : count(std::min(count, kMaxIds)), pathFilter(pathFilter) {
    std::copy(ids, ids + this->count, this->ids);
}

std::uint32_t HidManager::FindExsitHalvoDev() {
    NETCOM_LOG("HidManager", "HidManager::FindExsitHalvoDev", qxlog::kProgress) << "excute !";
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!device.Init(ids[i].productId, ids[i].vendorId, pathFilter.c_str())) {
            Sleep(kRetryPauseMs);
            continue;
        }
        vidText = HexText(ids[i].vendorId);
        pidText = HexText(ids[i].productId);
        NETCOM_LOG("HidManager", "HidManager::FindExsitHalvoDev", qxlog::kProgress)
            << "init one halvo hiddev success ! vid:" << vidText << " , pid:" << pidText;
        return ++foundCount;
    }
    return foundCount;
}

std::uint32_t HidManager::Write(std::uint8_t* report) {
    mcu::FrameReport(report, mcu::IsPlainFraming(pathFilter));
    return device.Write(report);
}
