/*
 * Selects the network system that answers the layer's calls and converts GUIDs and IPv4 addresses
 * between their binary and text forms. It also derives a stable GUID from an interface name: the
 * namespace GUID's bytes and then the name go through a local SHA-1, and the first 16 digest
 * bytes, stamped with version and variant, become the GUID. Byte order is the shared rule: GUID
 * bytes are handled most significant first, and IPv4 addresses stay in network order in memory.
 * The conversions keep no state between calls.
 */
#include "platform/net/NetworkSystem.h"

#include <cstdio>
#include <cstring>

#include "platform/System.h"
#ifndef _WIN32
#include "platform/linux/LinuxNetwork.h"
#endif
#include "platform/sim/SimNetwork.h"

namespace platform {
namespace net {

NetworkSystem& CurrentNetworkSystem() {
#ifdef _WIN32
    // Windows' own IP helper and WLAN calls serve the real system; the layer's run only
    // over the simulation (win32/Router.cpp).
    return sim::SimNetworkSystem();
#else
    // The choice is made anew on each call; nothing is cached here.
    if (CurrentSystem() == SystemKind::Simulated) return sim::SimNetworkSystem();
    return linuxsys::LinuxNetworkSystem();
#endif
}

std::string FormatGuid(const GUID& g) {
    char text[64] = {};
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace {

// SHA-1 (FIPS 180-4), only for name-based GUIDs; not used for anything secret.
class Sha1 {
public:
    // Bytes gather in block_ and are compressed whenever 64 are complete, so a message may arrive
    // in pieces of any length with the same digest.
    void Update(const std::uint8_t* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            block_[blockLength_++] = data[i];
            if (blockLength_ == 64) {
                Compress();
                blockLength_ = 0;
            }
        }
        totalBits_ += static_cast<std::uint64_t>(length) * 8;
    }

    void Final(std::uint8_t digest[20]) {
        // The length is saved first because the padding below also goes through Update, which adds
        // to totalBits_.
        const std::uint64_t bits = totalBits_;
        const std::uint8_t pad = 0x80;
        Update(&pad, 1);
        // Zeros fill the block up to byte 56, leaving 8 bytes for the length. A 20-byte message
        // takes the 0x80 byte and 35 zeros; one of 60 bytes first fills its block and then pads a
        // second one.
        const std::uint8_t zero = 0;
        while (blockLength_ != 56) Update(&zero, 1);
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        // These 8 bytes complete the block and trigger the last Compress, so state_ is final when
        // the digest is read. The object then holds a finished state and cannot start another
        // message.
        Update(length, 8);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j)
                digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }

private:
    static std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    void Compress() {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(block_[4 * i]) << 24) | (std::uint32_t(block_[4 * i + 1]) << 16) |
                   (std::uint32_t(block_[4 * i + 2]) << 8) | std::uint32_t(block_[4 * i + 3]);
        for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = t;
        }
        // Adding to the previous state, instead of replacing it, makes each block's result depend
        // on the blocks before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    std::uint32_t state_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::uint8_t block_[64] = {};
    std::size_t blockLength_ = 0;
    std::uint64_t totalBits_ = 0;
};

// A GUID's bytes in the order of its text form (RFC 4122 network order).
void GuidToBytes(const GUID& g, std::uint8_t out[16]) {
    // Shifting gives the same bytes on any host, whereas copying the struct would reverse the
    // first three fields on a little-endian one. Data1 0x5C0E3A1D becomes 5C 0E 3A 1D.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(g.Data1 >> (24 - 8 * i));
    out[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
    out[5] = static_cast<std::uint8_t>(g.Data2);
    out[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
    out[7] = static_cast<std::uint8_t>(g.Data3);
    std::memcpy(out + 8, g.Data4, 8);
}

GUID GuidFromBytes(const std::uint8_t b[16]) {
    GUID g{};
    g.Data1 = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
              (std::uint32_t(b[2]) << 8) | b[3];
    g.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

}  // namespace

// Changing any byte here changes each GUID derived from a name, and with it the adapter names
// built from those GUIDs.
const GUID kInterfaceGuidNamespace = {
    0x5C0E3A1D, 0x7B42, 0x4F8E, {0x9D, 0x16, 0xA2, 0xE4, 0xC3, 0xB0, 0x7F, 0x51}};

GUID InterfaceGuidFromName(const std::string& interfaceName) {
    std::uint8_t ns[16];
    GuidToBytes(kInterfaceGuidNamespace, ns);
    Sha1 sha;
    sha.Update(ns, sizeof ns);
    sha.Update(reinterpret_cast<const std::uint8_t*>(interfaceName.data()), interfaceName.size());
    std::uint8_t digest[20];
    sha.Final(digest);
    // Byte 6 is the high byte of Data3, so the third group of the text starts with 5: 0xA7 becomes
    // 0x57.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return GuidFromBytes(digest);
}

std::string FormatIpv4(std::uint32_t address) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

bool ParseIpv4(const std::string& text, std::uint32_t& address) {
    std::uint8_t bytes[4];
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Accepting up to four digits lets the check below reject an overlong part such as 0001,
        // while value stays far from overflow. Leading zeros within three digits are read as
        // decimal, so 010 is 10.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    // Trailing characters make the text invalid. The address is written only after this last
    // check, so a failed parse leaves it unchanged.
    if (pos != text.size()) return false;
    std::memcpy(&address, bytes, 4);
    return true;
}

}  // namespace net
}  // namespace platform
