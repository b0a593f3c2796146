// The report protocol as pure functions: golden bytes of the outgoing framing, the
// un-framing and acceptance of received reports, decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mcu/McuReport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the 64-byte report layout in both directions. For requests, BuildRequest fills the buffer
// and FrameReport then frames it in place, so the calls must come in that order; this helper does
// so for the board name, with `plain` choosing the framing. For answers, UnframeReport removes a
// prefix in place, IsAcceptedReport judges lead byte and read size, and DecodeReport extracts the
// fields. Each test owns its buffers, so none depends on another.
Bytes BoardNameRequest(bool plain) {
    Bytes r(64, 0);
    mcu::BuildRequest(r.data(), mcu::kSubBoardName);
    mcu::FrameReport(r.data(), plain);
    return r;
}

TEST(McuReport, PlainBoardNameRequestGoldenBytes) {
    Bytes expected(64, 0);
    expected[0] = 0xFB;  // lead byte
    expected[1] = 0x34;  // command
    expected[2] = 0x0C;  // sub-command: board name
    expected[3] = 0x00;  // payload length
    expected[4] = 0x00;  // reserved
    // 5..62: 58 zero bytes
    expected[63] = 0x3B;  // checksum: 0xFB + 0x34 + 0x0C = 0x13B
    EXPECT_EQ(BoardNameRequest(true), expected);
}

TEST(McuReport, PrefixedBoardNameRequestGoldenBytes) {
    Bytes expected(64, 0);
    const std::uint8_t head[] = {0xFC, 0xA5, 0x05, 0x3B, 0x00,   // adapter prefix
                                 0xFB, 0x34, 0x0C, 0x00, 0x00};  // plain bytes 0..4
    for (int i = 0; i < 10; ++i) expected[i] = head[i];
    // 10..63: 54 zero bytes; the checksum (plain byte 63) is not carried
    EXPECT_EQ(BoardNameRequest(false), expected);
}

// Each byte starts as its own index, so a shift that overwrote its source would show as repeated
// values. Plain byte 58 lands on 63, the last place; plain bytes 59..63 have no room.
TEST(McuReport, PrefixFramingMovesBytesUpWithoutOverwriting) {
    Bytes r(64);
    for (int i = 0; i < 64; ++i) r[i] = static_cast<std::uint8_t>(i);
    Bytes plain = r;
    mcu::FrameReport(plain.data(), true);
    mcu::FrameReport(r.data(), false);
    for (int i = 0; i < 59; ++i) EXPECT_EQ(r[5 + i], plain[i]) << "plain byte " << i;
}

TEST(McuReport, OnlyTheCol01FilterSendsPlain) {
    EXPECT_TRUE(mcu::IsPlainFraming("col01"));
    // The match is exact: another case, a trailing space or a longer filter is enough to select
    // the prefixed form.
    for (const char* filter : {"mi_00", "col03", "mi_00&col02", "COL01", "col01 "})
        EXPECT_FALSE(mcu::IsPlainFraming(filter)) << filter;
}

TEST(McuReport, PrefixedAnswerDecodesLikePlain) {
    const std::string ip = "192.168.1.50";
    Bytes plain(64, 0);
    plain[0] = 0xFB;
    plain[1] = 0x34;
    plain[2] = 0x11;
    plain[3] = static_cast<std::uint8_t>(ip.size());
    // The payload starts at byte 5, after the reserved byte 4.
    for (std::size_t i = 0; i < ip.size(); ++i) plain[5 + i] = ip[i];

    Bytes prefixed(64, 0);
    const std::uint8_t prefix[] = {0xFC, 0xA5, 0x05, 0x3B, 0x00};
    for (int i = 0; i < 5; ++i) prefixed[i] = prefix[i];
    // The prefix leaves room for 59 plain bytes; the 12 characters of the address sit in plain
    // bytes 5..16, so none is lost.
    for (int i = 0; i < 59; ++i) prefixed[5 + i] = plain[i];

    mcu::UnframeReport(prefixed.data());
    Bytes unframedPlain = plain;
    mcu::UnframeReport(unframedPlain.data());  // no prefix: unchanged
    EXPECT_EQ(unframedPlain, plain);
    ASSERT_TRUE(mcu::IsAcceptedReport(prefixed.data(), 64));

    mcu::McuMessage a = mcu::DecodeReport(prefixed.data());
    mcu::McuMessage b = mcu::DecodeReport(plain.data());
    EXPECT_EQ(a.command, 0x34);
    EXPECT_EQ(a.subCommand, 0x11);
    EXPECT_EQ(a.payload, ip);
    EXPECT_EQ(b.payload, ip);
    EXPECT_FALSE(a.lengthCut);
}

TEST(McuReport, UnframingKeepsTheTailBytes) {
    Bytes r(64);
    for (int i = 0; i < 64; ++i) r[i] = static_cast<std::uint8_t>(0x80 + i);
    // Bytes 1..4 keep 0x81..0x84 instead of the real prefix, so the lead byte alone must trigger
    // the unframing.
    r[0] = 0xFC;
    mcu::UnframeReport(r.data());
    // The move covers 58 bytes, the last from 62 to 57. Byte 63 is not moved, so place 58 still
    // holds 0xBA, not 0xBF.
    for (int i = 0; i < 58; ++i) EXPECT_EQ(r[i], 0x80 + i + 5) << i;
    for (int i = 58; i < 64; ++i) EXPECT_EQ(r[i], 0x80 + i) << i;
}

TEST(McuReport, AcceptanceNeedsLeadByteAndFullRead) {
    Bytes r(64, 0);
    r[0] = 0xFB;
    EXPECT_TRUE(mcu::IsAcceptedReport(r.data(), 64));
    // A read one byte short is refused even with the right lead byte.
    EXPECT_FALSE(mcu::IsAcceptedReport(r.data(), 63));
    EXPECT_FALSE(mcu::IsAcceptedReport(r.data(), 0));
    r[0] = 0xFA;
    EXPECT_FALSE(mcu::IsAcceptedReport(r.data(), 64));
}

TEST(McuReport, DecodingPayloadLengths) {
    struct Case {
        const char* label;
        std::uint8_t lengthByte;
        std::size_t payloadSize;
        bool cut;
    };
    // At most 64 - 5 = 59 payload bytes fit. A length byte of 60 therefore gives 59 bytes with
    // lengthCut set, while lengthByte keeps the 60 as received.
    const Case cases[] = {
        {"empty", 0, 0, false},
        {"one byte", 1, 1, false},
        {"to the end of the report", 59, 59, false},
        {"one past the end", 60, 59, true},
        {"length 0xFF", 0xFF, 59, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes r(64, 0xAB);
        r[0] = 0xFB;
        r[1] = 0x34;
        r[2] = 0x17;
        r[3] = c.lengthByte;
        mcu::McuMessage m = mcu::DecodeReport(r.data());
        EXPECT_EQ(m.payload.size(), c.payloadSize);
        EXPECT_EQ(m.lengthCut, c.cut);
        EXPECT_EQ(m.lengthByte, c.lengthByte);
        EXPECT_EQ(m.payload, std::string(c.payloadSize, '\xAB'));
    }
}

TEST(McuReport, ZeroBytesStayInThePayload) {
    Bytes r(64, 0);
    r[0] = 0xFB;
    r[1] = 0x34;
    r[2] = 0x0D;
    r[3] = 4;
    r[5] = 'a';
    r[7] = 'b';
    // The explicit count of 4 is needed, since building the string from the pointer alone would
    // stop at the first zero.
    EXPECT_EQ(mcu::DecodeReport(r.data()).payload, std::string("a\0b\0", 4));
}

TEST(McuReport, RequestsOfEverySubCommand) {
    for (std::uint8_t sub : {mcu::kSubBoardName, mcu::kSubIp, mcu::kSubSsid, mcu::kSubMacList,
                             mcu::kSubNetType, mcu::kSubNetState}) {
        SCOPED_TRACE(static_cast<int>(sub));
        // The non-zero fill shows that stale buffer contents don't leak into a request.
        Bytes r(64, 0xEE);
        mcu::BuildRequest(r.data(), sub);
        mcu::FrameReport(r.data(), true);
        EXPECT_EQ(r[0], 0xFB);
        EXPECT_EQ(r[1], 0x34);
        EXPECT_EQ(r[2], sub);
        for (int i = 3; i < 63; ++i) ASSERT_EQ(r[i], 0) << i;
        // Bytes 3..62 are zero, so only the first three add to the sum; the cast keeps its low 8
        // bits.
        EXPECT_EQ(r[63], static_cast<std::uint8_t>(0xFB + 0x34 + sub));
    }
}

}  // namespace
