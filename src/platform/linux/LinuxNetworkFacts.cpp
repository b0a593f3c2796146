// Pure parts of the Linux network seam: status and type mappings, and the parsers of the
// resolver's and DHCP clients' state files.
#include <linux/if.h>
#include <linux/if_arp.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/Win32.h"
#include "platform/linux/LinuxNetwork.h"

namespace platform {
namespace linuxsys {

// IFF_UP is tested before operstate, so a link that has been switched off reads non-operational
// whatever state it last reported. For an up link operstate decides. For example, operstate
// IF_OPER_DORMANT with IFF_UP set gives connecting, and the same value without IFF_UP gives
// non-operational.
std::uint32_t MapOperStatus(std::uint8_t operstate, unsigned flags) {
    if (!(flags & IFF_UP)) return IF_OPER_STATUS_NON_OPERATIONAL;  // administratively down
    switch (operstate) {
        case IF_OPER_UP:
            return IF_OPER_STATUS_OPERATIONAL;
        case IF_OPER_DORMANT:  // waiting for an external event: 802.1X, association
            return IF_OPER_STATUS_CONNECTING;
        case IF_OPER_LOWERLAYERDOWN:  // the device below (VLAN parent, veth peer) is down
            return IF_OPER_STATUS_UNREACHABLE;
        case IF_OPER_DOWN:  // up but no carrier: cable out, tun without its process
            return IF_OPER_STATUS_DISCONNECTED;
        case IF_OPER_UNKNOWN:
            // Drivers that do not report an operational state (tun, loopback, dummy, some
            // Ethernet drivers) stay "unknown". The kernel sets IFF_RUNNING on every up link
            // in that state, so only the carrier (IFF_LOWER_UP) tells a live one.
            return (flags & IFF_LOWER_UP) ? IF_OPER_STATUS_OPERATIONAL
                                          : IF_OPER_STATUS_DISCONNECTED;
        default:  // IF_OPER_NOTPRESENT, IF_OPER_TESTING
            return IF_OPER_STATUS_NON_OPERATIONAL;
    }
}

// The order of the tests matters. A Wi-Fi interface in station mode normally carries ARPHRD_ETHER,
// so `wireless` has to be looked at before the switch or it would be reported as Ethernet.
// Loopback comes first and wins over everything else.
std::uint32_t MapInterfaceType(unsigned arphrdType, unsigned flags, bool wireless) {
    if ((flags & IFF_LOOPBACK) || arphrdType == ARPHRD_LOOPBACK) return IF_TYPE_SOFTWARE_LOOPBACK;
    if (wireless) return IF_TYPE_IEEE80211;
    switch (arphrdType) {
        case ARPHRD_ETHER:  // also veth, bridges, bonds, VLANs, tap: Ethernet framing
            return IF_TYPE_ETHERNET_CSMACD;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return IF_TYPE_IEEE80211;
        case ARPHRD_PPP:
            return IF_TYPE_PPP;
        case ARPHRD_NONE:  // tun, WireGuard: virtual point-to-point devices
            return IF_TYPE_PROP_VIRTUAL;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
            return IF_TYPE_TUNNEL;
        default:
            return IF_TYPE_OTHER;
    }
}

namespace {

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Blank input has to leave here: with `first` at npos, substr would throw std::out_of_range.
    if (first == std::string::npos) return std::string();
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string Unquote(const std::string& s) {
    // The size test keeps a lone quote character as it is, since there the same character is both
    // front and back.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

std::string FirstWord(const std::string& s) {
    std::istringstream in(s);
    std::string word;
    in >> word;
    // Empty or blank input leaves the word empty, which SetSuffixIfEmpty then ignores.
    return word;
}

bool Contains(const std::vector<std::uint32_t>& values, std::uint32_t v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// Text that is not an IPv4 address is dropped and a server already listed is not repeated, so
// several state files can be applied to the same facts.
void AddServer(StateFacts& facts, const std::string& text) {
    std::uint32_t server = 0;
    if (net::ParseIpv4(Trim(text), server) && !Contains(facts.dhcpServers, server))
        facts.dhcpServers.push_back(server);
}

// The first non-empty suffix wins, so the order in which the callers apply their files sets the
// priority between them.
void SetSuffixIfEmpty(StateFacts& facts, const std::string& domain) {
    if (facts.dnsSuffix.empty() && !domain.empty()) facts.dnsSuffix = domain;
}

}  // namespace

void ApplyKeyValueLease(const std::string& text, const std::vector<std::uint32_t>& addresses,
                        StateFacts& facts) {
    std::istringstream in(text);
    std::string line;
    // Values are only collected in the loop and judged after it, because ADDRESS may stand below
    // the other keys. When a key is repeated, its last line counts.
    std::string address, server, domain;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may contain more of them. Lines without one,
        // such as blank lines, are passed over.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (key == "ADDRESS")
            address = value;
        else if (key == "SERVER_ADDRESS")
            server = value;
        else if (key == "DOMAINNAME")
            domain = value;
    }
    std::uint32_t leased = 0;
    if (!net::ParseIpv4(address, leased) || !Contains(addresses, leased)) return;
    AddServer(facts, server);
    SetSuffixIfEmpty(facts, FirstWord(domain));
}

void ApplyLinkDomains(const std::string& text, StateFacts& facts) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || Trim(line.substr(0, equals)) != "DOMAINS") continue;
        std::istringstream words(line.substr(equals + 1));
        std::string domain;
        // Extraction never yields an empty word, so domain[0] exists. For "DOMAINS=~. corp.example
        // lab" the loop skips "~.", offers corp.example and returns. A line holding only routing
        // domains falls through to the next DOMAINS line.
        while (words >> domain) {
            if (domain[0] == '~') continue;  // routing-only domain, not a search suffix
            SetSuffixIfEmpty(facts, domain);
            return;
        }
    }
}

void ApplyDhclientLeases(const std::string& text, const std::string& interfaceName,
                         const std::vector<std::uint32_t>& addresses, StateFacts& facts) {
    // The file is a sequence of "lease { statement; ... }" blocks, newest last.
    std::string chosenServer, chosenDomain;
    bool found = false;
    std::size_t pos = 0;
    while ((pos = text.find("lease", pos)) != std::string::npos) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string::npos) break;
        // "lease" opens a block only as a whole word with nothing but whitespace before the brace.
        // "lease6 {" leaves "6" in between and is rejected.
        const bool wordStart = pos == 0 || std::isspace(static_cast<unsigned char>(text[pos - 1]));
        if (!wordStart || Trim(text.substr(pos + 5, open - pos - 5)) != "") {
            pos += 5;  // "lease" inside another word or statement
            continue;
        }
        const std::size_t close = text.find('}', open);
        // A last block without its closing brace is ignored, and a match found earlier still
        // stands.
        if (close == std::string::npos) break;
        std::istringstream statements(text.substr(open + 1, close - open - 1));
        std::string statement, iface, fixed, server, domain;
        while (std::getline(statements, statement, ';')) {
            // Each statement is split into keyword and rest, and an option again into name and
            // value. `option domain-name "corp.example"` gives keyword option, name domain-name
            // and, once unquoted, domain corp.example.
            std::istringstream words(Trim(statement));
            std::string keyword;
            words >> keyword;
            std::string rest;
            std::getline(words, rest);
            rest = Trim(rest);
            if (keyword == "interface") {
                iface = Unquote(rest);
            } else if (keyword == "fixed-address") {
                fixed = rest;
            } else if (keyword == "option") {
                std::istringstream option(rest);
                std::string name;
                option >> name;
                std::string value;
                std::getline(option, value);
                value = Trim(value);
                if (name == "dhcp-server-identifier") server = value;
                if (name == "domain-name") domain = FirstWord(Unquote(value));
            }
        }
        std::uint32_t leased = 0;
        if (iface == interfaceName && net::ParseIpv4(fixed, leased) &&
            Contains(addresses, leased)) {
            // Later matches overwrite earlier ones, which makes the newest lease win. Server and
            // domain are replaced together, even by empty strings, so the result never mixes two
            // leases.
            chosenServer = server;
            chosenDomain = domain;
            found = true;
        }
        // Resuming after the brace keeps words inside the block from being taken for the start of
        // another one.
        pos = close + 1;
    }
    if (!found) return;
    AddServer(facts, chosenServer);
    SetSuffixIfEmpty(facts, chosenDomain);
}

}  // namespace linuxsys
}  // namespace platform
