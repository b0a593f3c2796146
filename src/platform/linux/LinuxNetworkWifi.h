// The nl80211 client of the Linux network seam (generic netlink through libnl-genl-3).
// Not thread-safe: its owner (the Linux network system) serialises the calls.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/LinuxNetwork.h"

struct nl_sock;

namespace platform {
namespace linuxsys {

class Nl80211Client {
public:
    Nl80211Client() = default;
    Nl80211Client(const Nl80211Client&) = delete;
    Nl80211Client& operator=(const Nl80211Client&) = delete;
    ~Nl80211Client();

    // Every interface nl80211 knows in this network namespace. True with an empty list when
    // the kernel has no nl80211; false when a request failed.
    bool Interfaces(std::vector<WifiInterface>& out);
    // False once the kernel has answered that it has no nl80211 (until it has it again);
    // a failed request does not count as missing.
    bool Available() const { return !missing_; }
    // The BSSes of the interface's scan results.
    bool Scan(std::uint32_t ifindex, std::vector<WifiBss>& out);

private:
    enum class Link { Ready, NoNl80211, Failed };
    Link Connect();
    void Disconnect();
    // Sends one dump request and hands each reply message to onMessage.
    template <class OnMessage>
    bool Dump(std::uint8_t command, std::uint32_t ifindex, OnMessage onMessage);

    nl_sock* socket_ = nullptr;  // owned
    int family_ = -1;
    bool missing_ = false;
};

}  // namespace linuxsys
}  // namespace platform
