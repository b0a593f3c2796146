#include "mcu/McuReport.h"

#include <cstring>

namespace mcu {

namespace {
constexpr std::uint8_t kPrefix[kPrefixSize] = {0xFC, 0xA5, 0x05, 0x3B, 0x00};
constexpr std::size_t kChecksumOffset = 63;
}  // namespace

void FrameReport(std::uint8_t* report, bool plain) {
    report[0] = kLeadByte;
    unsigned sum = 0;
    for (std::size_t i = 0; i < kChecksumOffset; ++i) sum += report[i];
    report[kChecksumOffset] = static_cast<std::uint8_t>(sum & 0xFF);
    if (plain) return;
    // Bytes 0..58 move up by five; memmove copies as if through a buffer, so nothing is
    // overwritten before it is moved.
    std::memmove(report + kPrefixSize, report, kReportSize - kPrefixSize);
    std::memcpy(report, kPrefix, kPrefixSize);
}

bool IsPlainFraming(const std::string& pathFilter) {
    return pathFilter == kPlainFramingFilter;
}

void UnframeReport(std::uint8_t* report) {
    if (report[0] != kPrefixLead) return;
    std::memmove(report, report + kPrefixSize, 58);
}

bool IsAcceptedReport(const std::uint8_t* report, std::uint32_t readCount) {
    return readCount == kReportSize && report[0] == kLeadByte;
}

McuMessage DecodeReport(const std::uint8_t* report) {
    McuMessage message;
    message.command = report[1];
    message.subCommand = report[2];
    message.lengthByte = report[3];
    std::size_t length = message.lengthByte;
    if (length > kMaxPayload) {
        length = kMaxPayload;
        message.lengthCut = true;
    }
    message.payload.assign(reinterpret_cast<const char*>(report + kPayloadOffset), length);
    return message;
}

void BuildRequest(std::uint8_t* report, std::uint8_t subCommand) {
    std::memset(report, 0, kReportSize);
    report[1] = kNetCommand;
    report[2] = subCommand;
}

}  // namespace mcu
