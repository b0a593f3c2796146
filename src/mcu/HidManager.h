// A finder for one family of MCU interfaces: a table of product/vendor id pairs tried in
// order and one device-path filter. Keeps the HidDevice it opened and frames each outgoing
// report for it (the filter "col01" alone talks without the adapter prefix).
//
// Threads: constructed, searched and destroyed by the MCU manager under its lock; Write runs
// on the message-loop thread; the device's Read on the manager's read thread.
#pragma once

#include <cstdint>
#include <string>

#include "mcu/HidDevice.h"

struct HidIdPair {
    std::uint16_t productId;
    std::uint16_t vendorId;
};

class HidManager {
public:
    static constexpr std::uint32_t kMaxIds = 200;

    // Copies the first `count` pairs (at most kMaxIds) and the filter.
    HidManager(const HidIdPair* ids, std::uint32_t count, const std::string& pathFilter);
    // Destroying the manager closes its device.
    ~HidManager() = default;
    HidManager(const HidManager&) = delete;
    HidManager& operator=(const HidManager&) = delete;

    // Tries the pairs in order, 50 ms apart after each failure, until one opens; returns
    // foundCount afterwards (0 when nothing was opened).
    std::uint32_t FindExsitHalvoDev();

    // Frames the 64-byte buffer in place and writes it; the bytes written, 0 on failure.
    std::uint32_t Write(std::uint8_t* report);

    std::uint32_t count = 0;
    std::uint32_t foundCount = 0;
    HidIdPair ids[kMaxIds] = {};
    std::string pathFilter;
    std::string vidText;  // "%x" of the opened device's vendor id; empty until opened
    std::string pidText;  // "%x" of its product id
    HidDevice device;
};
