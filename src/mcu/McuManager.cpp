#include "mcu/McuManager.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mcu/McuReport.h"
#include "netinfo/NetcomLog.h"
#include "platform/Mutex.h"
#include "platform/TextUtil.h"
#include "platform/ThreadLaunch.h"

namespace {

constexpr int kCancelPollMs = 2;

struct McuFamily {
    std::vector<HidIdPair> ids;
    const char* pathFilter;
    const char* foundLine;
    McuType type;
};

// In the order detection tries them.
std::vector<McuFamily> Families() {
    std::vector<HidIdPair> common;
    for (std::uint16_t pid = 0x0F20; pid <= 0x0F3F; ++pid) common.push_back({pid, 0x3B9E});
    return {
        {{{0x0F15, 0x3B9E}}, "mi_00", "The MCU is 638 type: 0x3B9E 0x0F15 \n", McuType638},
        {{{0xAA55, 0x10E0}}, "col01", "The MCU is 309 type: 0x10E0 0xAA55 \n", McuType309},
        {{{0x0001, 0x3B9E}},
         "col03",
         "The MCU is  adapter by  HuaXin_TOUCH type: 0x3B9E 0x0001 \n",
         McuTypeTouchAdapter},
        {common, "mi_00&col02", "The MCU is common halvo hiddev \n", McuTypeCommon},
    };
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

McuManager::McuManager() {
    for (unsigned pid = 0x0F20; pid <= 0x0F3F; ++pid) {
        char text[8];
        std::snprintf(text, sizeof(text), "%04x", pid);
        productIds.emplace("3b9e", text);
    }
}

McuManager::~McuManager() {
    Stop();
}

bool McuManager::Start() {
    NETCOM_LOG("McuManager", "McuManager::Start", qxlog::kProgress) << "excute !";
    QX::MutexLock guard(lock);
    if (started) return true;
    if (!OpenOneHalvoHidDev()) return false;
    stopRequested.store(false);
    readThreadDone.store(false);
    std::string error;
    if (!platform::LaunchThread(
            readThread, "MCU read", [this] { ReadMcuThreadRun(); }, &error)) {
        NETCOM_LOG("McuManager", "McuManager::Start", qxlog::kFailure)
            << "cannot create the MCU read thread: " << error << "; the device is closed again";
        std::unique_ptr<HidManager> closing;
        {
            QX::MutexLock hidGuard(hidLock);
            closing = std::move(hid);
        }
        if (closing) closing->device.Close();
        mcuType.store(McuTypeNone);
        return false;
    }
    started = true;
    return true;
}

void McuManager::Stop() {
    QX::MutexLock guard(lock);
    NETCOM_LOG("McuManager", "McuManager::Stop", qxlog::kProgress) << " excute !";
    stopRequested.store(true);
    mcuType.store(McuTypeNone);
    if (readThread.joinable()) {
        // The read is synchronous and an attached MCU may never send: cancel it, again and
        // again, until the thread has left the loop (a read begun just after one cancel
        // is caught by the next).
        while (!readThreadDone.load()) {
            hid->device.CancelRead();
            std::this_thread::sleep_for(std::chrono::milliseconds(kCancelPollMs));
        }
        readThread.join();
    }
    if (hid) {
        std::unique_ptr<HidManager> closing;
        {
            QX::MutexLock hidGuard(hidLock);
            closing = std::move(hid);
        }
        closing->foundCount = 0;
        closing->device.Close();
    }
    started = false;
}

bool McuManager::IsStarted() {
    QX::MutexLock guard(lock);
    return started;
}

void McuManager::ReplaceHid(std::unique_ptr<HidManager> next) {
    std::unique_ptr<HidManager> previous;
    {
        QX::MutexLock guard(hidLock);
        previous = std::move(hid);
        hid = std::move(next);
    }
    // The previous device closes here, out of everyone's reach.
}

bool McuManager::OpenOneHalvoHidDev() {
    NETCOM_LOG("McuManager", "McuManager::OpenOneHalvoHidDev", qxlog::kProgress) << "excute !";
    mcuType.store(McuTypeNone);
    ReplaceHid(nullptr);
    for (const McuFamily& family : Families()) {
        // Searched before it is published, so a concurrent write never sees a device that
        // is half opened.
        auto candidate = std::make_unique<HidManager>(
            family.ids.data(), static_cast<std::uint32_t>(family.ids.size()), family.pathFilter);
        if (candidate->FindExsitHalvoDev() != 0) {
            ReplaceHid(std::move(candidate));
            NETCOM_LOG("McuManager", "McuManager::OpenOneHalvoHidDev", qxlog::kProgress)
                << family.foundLine;
            mcuType.store(family.type);
            return true;
        }
    }
    NETCOM_LOG("McuManager", "McuManager::OpenOneHalvoHidDev", qxlog::kProgress)
        << "there is no halvo mcu ! \n";
    return false;
}

void McuManager::ReadMcuThreadRun() {
    NETCOM_LOG("McuManager", "McuManager::ReadMcuThreadRun", qxlog::kProgress)
        << " is running ... ";
    // hid does not change while this thread runs: it is set before the thread starts and
    // cleared only after Stop has joined it.
    while (!stopRequested.load() && hid) {
        std::uint8_t buffer[mcu::kReportSize] = {};
        std::uint32_t n = hid->device.Read(buffer);
        mcu::UnframeReport(buffer);
        if (n == 0) {
            NETCOM_LOG("McuManager", "McuManager::ReadMcuThreadRun", qxlog::kFailure)
                << "ReadHalvoDev failed ! exit this thread !";
            if (onData) onData(reinterpret_cast<const char*>(buffer), 0);
            // A read cancelled by Stop is no loss; any other failure leaves a link that
            // answers nothing until it is started again.
            if (!stopRequested.load() && onLost) onLost();
            break;
        }
        if (mcu::IsAcceptedReport(buffer, n) && onData)
            onData(reinterpret_cast<const char*>(buffer), static_cast<int>(mcu::kReportSize));
        Sleep(1);
    }
    NETCOM_LOG("McuManager", "McuManager::ReadMcuThreadRun", qxlog::kProgress)
        << "ReadMcuThreadRun thread already exit";
    readThreadDone.store(true);
}

std::uint32_t McuManager::WriteReport(std::uint8_t* report, bool* sent) {
    QX::MutexLock guard(hidLock);
    if (sent) *sent = false;
    if (!hid || !hid->device.IsOpen()) return 0;
    if (sent) *sent = true;
    return hid->Write(report);
}

std::uint8_t McuManager::GetMcuTypeByPath(const std::string& path) const {
    const std::string lower = platform::ToLowerAscii(path);
    if (Contains(lower, "3b9e") && Contains(lower, "0f15") && Contains(lower, "mi_00"))
        return McuType638;
    if (Contains(lower, "3b9e") && Contains(lower, "0001") && Contains(lower, "col03"))
        return McuTypeTouchAdapter;
    if (Contains(lower, "10e0") && Contains(lower, "aa55") && Contains(lower, "col01"))
        return McuType309;
    for (const auto& entry : productIds)
        if (Contains(lower, entry.first.c_str()) && Contains(lower, entry.second.c_str()))
            return McuTypeCommon;
    return McuTypeNone;
}
