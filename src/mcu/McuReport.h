// The MCU's 64-byte HID report protocol as pure functions: the outgoing framing (lead byte,
// checksum, adapter prefix), the incoming un-framing and acceptance test, and the decoding
// of an accepted report into command, sub-command and payload. No I/O and no state, so any
// thread may call them; the sender frames on the message-loop thread, the read thread
// un-frames and decodes.
//
// Plain form:       [0] FB  [1] command  [2] sub-command  [3] length  [4] 0  [5..62] payload
//                   [63] checksum = sum of bytes 0..62 mod 256 (sent reports only)
// Adapter prefix:   [0..4] FC A5 05 3B 00  [5..63] bytes 0..58 of the plain form
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mcu {

constexpr std::size_t kReportSize = 64;
constexpr std::uint8_t kLeadByte = 0xFB;
constexpr std::uint8_t kPrefixLead = 0xFC;
constexpr std::size_t kPrefixSize = 5;
constexpr std::size_t kPayloadOffset = 5;
// A received payload may run to the end of the report, which is 59 bytes.
constexpr std::size_t kMaxPayload = kReportSize - kPayloadOffset;

// Only the 309 board's interface, selected by this filter, talks without the prefix.
constexpr const char* kPlainFramingFilter = "col01";

// Requests of the system: command 0x34 with one of these sub-commands; the answer carries
// the request's sub-command plus one.
constexpr std::uint8_t kNetCommand = 0x34;
constexpr std::uint8_t kSubBoardName = 0x0C;
constexpr std::uint8_t kSubIp = 0x10;
constexpr std::uint8_t kSubSsid = 0x16;
constexpr std::uint8_t kSubMacList = 0x1C;
constexpr std::uint8_t kSubNetType = 0x06;
constexpr std::uint8_t kSubNetState = 0x08;

// Frames a 64-byte buffer in place whose bytes 1..62 the sender filled: lead byte,
// checksum over bytes 0..62, then, unless `plain`, the adapter prefix (bytes 0..58 move to
// 5..63, so the checksum is not carried).
void FrameReport(std::uint8_t* report, bool plain);

// True when a manager with this path filter sends the plain form.
bool IsPlainFraming(const std::string& pathFilter);

// Undoes the adapter prefix of a received 64-byte buffer in place: a buffer starting with
// 0xFC has bytes 5..62 moved to 0..57; bytes 58..63 keep what they held.
void UnframeReport(std::uint8_t* report);

// After un-framing: whether a report of `readCount` bytes is passed on (lead byte 0xFB and
// a full 64-byte read). Everything else is dropped.
bool IsAcceptedReport(const std::uint8_t* report, std::uint32_t readCount);

struct McuMessage {
    std::uint8_t command = 0;
    std::uint8_t subCommand = 0;
    std::string payload;          // byte-3 bytes from offset 5, zero bytes included
    std::uint8_t lengthByte = 0;  // the length as the report gave it
    // The length byte pointed past the end of the report; the payload was cut to the 59
    // bytes that the report holds.
    bool lengthCut = false;
};

// Decodes a 64-byte report. The payload never reaches past byte 63.
McuMessage DecodeReport(const std::uint8_t* report);

// Builds the unframed request buffer of a sub-command: zeros, command 0x34 at byte 1 and
// the sub-command at byte 2 (bytes 0 and 63 are the framing's).
void BuildRequest(std::uint8_t* report, std::uint8_t subCommand);

}  // namespace mcu
