#include "mcu/McuHandler.h"

#include <algorithm>
#include <cstring>

#include "mcu/McuReport.h"
#include "mcu/McuRequests.h"
#include "netinfo/NetcomLog.h"
#include "platform/Mutex.h"

namespace {

constexpr std::size_t kMacRecordSize = 19;
constexpr std::size_t kMacTextOffset = 2;
constexpr std::size_t kMacTextSize = 17;

// Unsolicited wake-on-LAN messages, only logged.
constexpr unsigned char kWolStateCommand = 0x35;
constexpr unsigned char kWolStateSub = 0x04;
constexpr unsigned char kWolMacCommand = 0x2D;
constexpr unsigned char kWolMacSub = 0x01;

std::atomic<McuHandler*> gInstance{nullptr};
QX::Mutex gInstanceMutex;

// The MAC-list collection: read thread only.
std::string gMacList;    // texts collected so far, each followed by ";"
int gLastMacIndex = -1;  // records received for the current list, minus one
// Set by DiscardMacList on any thread; the read thread resets the collection when it sees it.
std::atomic<bool> gMacListStale{false};

// Byte `index` of the payload as a signed byte; a byte past the end reads as 0.
int SignedByte(const std::string& payload, std::size_t index) {
    return index < payload.size() ? static_cast<signed char>(payload[index]) : 0;
}

}  // namespace

Mcu::Mcu() {
    SetOnData([this](const char* bytes, int length) { OnData(bytes, length); });
}

void Mcu::OnData(const char* bytes, int /*length*/) {
    std::uint8_t report[mcu::kReportSize] = {};
    if (bytes != nullptr) std::memcpy(report, bytes, sizeof(report));
    if (!onMessage) return;
    mcu::McuMessage message = mcu::DecodeReport(report);
    if (message.lengthCut) {
        NETCOM_LOG("McuHandler", "Mcu::OnData", qxlog::kAnomaly)
            << "payload length " << static_cast<int>(message.lengthByte)
            << " runs past the report, cut to " << mcu::kMaxPayload;
    }
    onMessage(message.command, message.subCommand, message.payload);
}

McuHandler::McuHandler() : state(std::make_unique<McuHandlerState>()) {}

McuHandler* McuHandler::Instance() {
    McuHandler* handler = gInstance.load(std::memory_order_acquire);
    if (handler != nullptr) return handler;
    QX::MutexLock guard(gInstanceMutex);
    handler = gInstance.load(std::memory_order_relaxed);
    if (handler == nullptr) {
        handler = new McuHandler();  // lives until the process ends
        gInstance.store(handler, std::memory_order_release);
    }
    return handler;
}

void McuHandler::HandleMcuMessage(unsigned char command, unsigned char subCommand,
                                  const std::string& payload) {
    if (command == mcu::kNetCommand) {
        HandleMcuNetInfo(subCommand, payload);
    } else if (command == kWolStateCommand && subCommand == kWolStateSub) {
        HandleMcuWolInfo(payload);
    } else if (command == kWolMacCommand && subCommand == kWolMacSub) {
        HandleMcuWolMacInfo(payload);
    }
}

void McuHandler::HandleMcuWolInfo(const std::string& payload) {
    if (payload.empty()) {
        NETCOM_LOG("McuHandler", "McuHandler::HandleMcuWolInfo", qxlog::kAnomaly)
            << "Wol state response error";
        return;
    }
    NETCOM_LOG("McuHandler", "McuHandler::HandleMcuWolInfo", qxlog::kProgress)
        << "Get wol state: " << SignedByte(payload, 0);
}

void McuHandler::HandleMcuWolMacInfo(const std::string& payload) {
    NETCOM_LOG("McuHandler", "McuHandler::HandleMcuWolMacInfo", qxlog::kProgress)
        << "Get wol mac: " << qxlog::Escaped(payload);
}

void McuHandler::HandleMcuNetInfo(unsigned char subCommand, const std::string& payload) {
    McuHandlerState& s = *state;
    switch (subCommand) {
        case McuCheckBoardRequest::answer: {
            NETCOM_LOG("McuHandler", "McuHandler::HandleMcuNetInfo", qxlog::kProgress)
                << "board name: " << qxlog::Escaped(payload);
            if (McuBoolCB report = s.checkBoardSlot.load()) report(payload == kBoardModel);
            break;
        }
        case McuNetTypeRequest::answer:
            if (McuCodeCB report = s.netTypeSlot.load()) report(SignedByte(payload, 0));
            break;
        case McuNetStateRequest::answer: {
            int value = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
            if (value <= 3) {
                if (McuCodeCB report = s.netStateSlot.load()) report(value);
            }
            break;
        }
        case McuIpRequest::answer:
            if (McuTextCB report = s.ipSlot.load())
                report(payload.data(), static_cast<int>(payload.size()));
            break;
        case McuSsidRequest::answer: {
            std::string name = payload.substr(0, payload.find('\0'));
            if (McuTextCB report = s.ssidSlot.load())
                report(name.data(), static_cast<int>(name.size()));
            break;
        }
        case McuMacRequest::answer:
            if (gMacListStale.exchange(false)) ResetMacList();
            if (ParseMacList(payload)) {
                if (McuListCB report = s.macSlot.load())
                    report(gMacList.data(), static_cast<int>(gMacList.size()), ';');
                gMacList.clear();
            }
            break;
        default:
            break;
    }
}

bool McuHandler::ParseMacList(const std::string& payload) {
    if (payload.empty()) return false;
    if (payload.size() < kMacTextOffset) {
        NETCOM_LOG("McuHandler", "ParseMacList", qxlog::kAnomaly)
            << "Mac payload too short: " << payload.size();
    }
    const int count = SignedByte(payload, 1);
    for (std::size_t i = 0; i < payload.size(); i += kMacRecordSize) {
        ++gLastMacIndex;
        if (gLastMacIndex >= kMaxMacRecords) {
            // A list that never completes would otherwise grow without end.
            NETCOM_LOG("McuHandler", "ParseMacList", qxlog::kAnomaly)
                << "Mac list never completed, dropped " << gLastMacIndex << " records";
            gMacList.clear();
            gLastMacIndex = 0;
        }
        if (gLastMacIndex > count) {
            NETCOM_LOG("McuHandler", "ParseMacList", qxlog::kAnomaly)
                << "Mac size : " << count << ", while lastMacIndex : " << gLastMacIndex;
        }
        const std::size_t start = i + kMacTextOffset;
        if (start < payload.size()) {
            std::size_t length = std::min(kMacTextSize, payload.size() - start);
            const char* text = payload.data() + start;
            gMacList.append(text, std::find(text, text + length, '\0'));
        }
        gMacList.append(";");
        if (SignedByte(payload, i) == count) {
            gLastMacIndex = -1;
            return true;
        }
    }
    return false;
}

const std::string& McuHandler::MacList() {
    return gMacList;
}

void McuHandler::ResetMacList() {
    gMacListStale.store(false);
    gMacList.clear();
    gLastMacIndex = -1;
}

void McuHandler::DiscardMacList() {
    gMacListStale.store(true);
}
