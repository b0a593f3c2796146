// Received MCU reports, as a board (or anything claiming to be one) may send them: each
// 64-byte slice of the input is un-framed, tested, decoded and interpreted by the response
// handler, its MAC-list collection included, with reporters that check what they are given.
//   build/fuzz/fuzz/fuzz_McuReport fuzz/corpus/McuReport -max_total_time=120
#include "mcu/McuReport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mcu/McuHandler.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckText(const char* text, int length) {
    Check(length >= 0 && length <= static_cast<int>(mcu::kMaxPayload));
    Check(length == 0 || text != nullptr);
    // Touch every byte so a bad pointer or length shows under AddressSanitizer.
    volatile char sink = 0;
    for (int i = 0; i < length; ++i) sink = sink ^ text[i];
}

void OnBool(bool) {}
void OnCode(int code) {
    Check(code >= -128 && code <= 127);
}
void OnState(int state) {
    Check(state >= 0 && state <= 3);
}
void OnText(const char* text, int length) {
    CheckText(text, length);
}
void OnList(const char* text, int length, char delimiter) {
    Check(delimiter == ';');
    Check(length > 0 && text != nullptr && text[length - 1] == ';');
    Check(length <= McuHandler::kMaxMacRecords * 18);
    volatile char sink = 0;
    for (int i = 0; i < length; ++i) sink = sink ^ text[i];
}

void InstallReporters() {
    McuHandlerState& s = McuHandler::Instance()->State();
    s.checkBoardSlot = &OnBool;
    s.netTypeSlot = &OnCode;
    s.netStateSlot = &OnState;
    s.ipSlot = &OnText;
    s.ssidSlot = &OnText;
    s.macSlot = &OnList;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool installed = (InstallReporters(), true);
    (void)installed;
    McuHandler::ResetMacList();
    McuHandler* handler = McuHandler::Instance();

    for (std::size_t offset = 0; offset < size; offset += mcu::kReportSize) {
        // The read thread's buffer: zero-filled, then as many bytes as the read gave.
        std::uint8_t report[mcu::kReportSize] = {};
        const std::size_t n = std::min(mcu::kReportSize, size - offset);
        std::memcpy(report, data + offset, n);
        mcu::UnframeReport(report);
        if (!mcu::IsAcceptedReport(report, static_cast<std::uint32_t>(n))) continue;

        mcu::McuMessage message = mcu::DecodeReport(report);
        Check(message.payload.size() <= mcu::kMaxPayload);
        Check(message.lengthCut == (message.lengthByte > mcu::kMaxPayload));
        handler->HandleMcuMessage(message.command, message.subCommand, message.payload);
        // The collection on its own, as a list that the handler did not route.
        McuHandler::ParseMacList(message.payload);
        Check(McuHandler::MacList().size() <= McuHandler::kMaxMacRecords * 18u);
    }
    return 0;
}
