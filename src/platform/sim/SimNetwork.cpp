#include "platform/sim/SimNetwork.h"

#include <mutex>

#include "platform/Mutex.h"
#include "platform/Win32.h"

namespace platform {
namespace sim {
namespace {

using net::NetCall;

// Active while remaining is above zero; BeginCall takes one off for each failure it reports.
struct Fault {
    int remaining = 0;
    DWORD error = ERROR_SUCCESS;
};

// GrowOnRetry arms this, the first GetAdaptersInfo moves it to AwaitingRetry, and the second adds
// the adapter and turns it off.
enum class Growth { Off, AwaitingSizeQuery, AwaitingRetry };

class SimWorld final : public net::NetworkSystem {
public:
    // Takes the lock twice, with the hook in between. The call is counted first, so a hook that
    // reads CallCount sees the current call included. Faults are looked up after the hook, so a
    // FailNext made inside it already applies to this very call.
    DWORD BeginCall(NetCall call) override {
        std::function<void(NetCall)> hook;
        {
            QX::MutexLock guard(lock_);
            ++calls_[Slot(call)];
            // A copy, because SetHook or Reset may replace hook_ while the hook is running
            // unlocked.
            hook = hook_;
        }
        if (hook) hook(call);  // no lock held: the hook may change the world
        QX::MutexLock guard(lock_);
        // Comes before the fault check, so a GetAdaptersInfo call that is made to fail still moves
        // the growth on by one step.
        if (call == NetCall::GetAdaptersInfo) AdvanceGrowth();
        Fault& fault = faults_[Slot(call)];
        if (fault.remaining > 0) {
            --fault.remaining;
            return fault.error;
        }
        return ERROR_SUCCESS;
    }

    // Hands out the current snapshot without copying the table; a caller keeps its version alive
    // through the pointer, even across Reset.
    DWORD Adapters(std::shared_ptr<const net::AdapterTable>& out) override {
        QX::MutexLock guard(lock_);
        out = adapters_;
        return ERROR_SUCCESS;
    }

    DWORD WirelessInterfaces(std::vector<net::WirelessInterface>& out) override {
        QX::MutexLock guard(lock_);
        out = wireless_;
        return ERROR_SUCCESS;
    }

    DWORD AvailableNetworks(const GUID& guid, std::vector<net::WirelessNetwork>& out) override {
        QX::MutexLock guard(lock_);
        for (const auto& i : wireless_) {
            if (i.guid == guid) {
                out = i.networks;
                return ERROR_SUCCESS;
            }
        }
        // An unknown GUID is an error and leaves out untouched, unlike a known interface that sees
        // no networks, which succeeds with an empty list.
        return ERROR_NOT_FOUND;
    }

    void Reset() {
        QX::MutexLock guard(lock_);
        // A fresh empty table rather than null, since ChangeAdapters and CopyAdapters dereference
        // the pointer unchecked.
        adapters_ = std::make_shared<const net::AdapterTable>();
        wireless_.clear();
        for (int i = 0; i < net::kNetCallCount; ++i) {
            faults_[i] = Fault{};
            calls_[i] = 0;
        }
        growth_ = Growth::Off;
        growthAdapter_ = net::Adapter{};
        hook_ = nullptr;
    }

    // Applies a change to a copy of the table and publishes it, so snapshots already
    // handed out never change under their readers.
    template <class Change>
    auto ChangeAdapters(Change change) {
        QX::MutexLock guard(lock_);
        auto table = std::make_shared<net::AdapterTable>(*adapters_);
        // Runs with lock_ held, so unlike the call hook a change must not call back into
        // SimNetwork. Its result is stored, so it has to return a value.
        auto result = change(*table);
        adapters_ = std::move(table);
        return result;
    }

    std::vector<net::Adapter> CopyAdapters() {
        QX::MutexLock guard(lock_);
        return *adapters_;
    }

    // Edits in place, with no snapshot needed, because the query methods copy wireless data into
    // the caller's vector under the same lock.
    template <class Change>
    auto ChangeWireless(Change change) {
        QX::MutexLock guard(lock_);
        return change(wireless_);
    }

    void FailNext(NetCall call, int times, DWORD error) {
        QX::MutexLock guard(lock_);
        // With times 2, the next two calls return the error and the third succeeds. ERROR_SUCCESS
        // stores a zero count, which also cancels an earlier fault.
        faults_[Slot(call)] = Fault{error == ERROR_SUCCESS ? 0 : times, error};
    }

    void GrowOnRetry(net::Adapter extra) {
        QX::MutexLock guard(lock_);
        // Arming again restarts the sequence and replaces an extra adapter that was still waiting.
        growth_ = Growth::AwaitingSizeQuery;
        growthAdapter_ = std::move(extra);
    }

    void SetHook(std::function<void(NetCall)> hook) {
        QX::MutexLock guard(lock_);
        hook_ = std::move(hook);
    }

    int Count(NetCall call) {
        QX::MutexLock guard(lock_);
        return calls_[Slot(call)];
    }

private:
    // The enum value is used directly as an index into faults_ and calls_, so each NetCall must
    // lie from 0 to kNetCallCount - 1.
    static int Slot(NetCall call) { return static_cast<int>(call); }

    // At each GetAdaptersInfo.
    void AdvanceGrowth() QX_REQUIRES(lock_) {
        if (growth_ == Growth::AwaitingSizeQuery) {
            growth_ = Growth::AwaitingRetry;
        } else if (growth_ == Growth::AwaitingRetry) {
            auto table = std::make_shared<net::AdapterTable>(*adapters_);
            table->push_back(growthAdapter_);
            adapters_ = std::move(table);
            growth_ = Growth::Off;
        }
    }

    QX::Mutex lock_;
    std::shared_ptr<const net::AdapterTable> adapters_ QX_GUARDED_BY(lock_) =
        std::make_shared<const net::AdapterTable>();
    std::vector<net::WirelessInterface> wireless_ QX_GUARDED_BY(lock_);
    Fault faults_[net::kNetCallCount] QX_GUARDED_BY(lock_);
    int calls_[net::kNetCallCount] QX_GUARDED_BY(lock_) = {};
    Growth growth_ QX_GUARDED_BY(lock_) = Growth::Off;
    net::Adapter growthAdapter_ QX_GUARDED_BY(lock_);
    std::function<void(NetCall)> hook_ QX_GUARDED_BY(lock_);
};

SimWorld& World() {
    static SimWorld* world = new SimWorld;  // never destroyed: threads may call at exit
    return *world;
}

}  // namespace

net::NetworkSystem& SimNetworkSystem() {
    return World();
}

void SimNetwork::Reset() {
    World().Reset();
}

void SimNetwork::SetAdapters(std::vector<net::Adapter> adapters) {
    World().ChangeAdapters([&](net::AdapterTable& t) {
        t = std::move(adapters);
        // The value carries no news; ChangeAdapters just needs something to store and return.
        return true;
    });
}

void SimNetwork::AddAdapter(net::Adapter adapter) {
    World().ChangeAdapters([&](net::AdapterTable& t) {
        t.push_back(std::move(adapter));
        return true;
    });
}

bool SimNetwork::UpdateAdapter(std::uint32_t index,
                               const std::function<void(net::Adapter&)>& change) {
    return World().ChangeAdapters([&](net::AdapterTable& t) {
        for (auto& a : t) {
            if (a.index == index) {
                change(a);
                return true;
            }
        }
        return false;
    });
}

bool SimNetwork::RemoveAdapter(std::uint32_t index) {
    return World().ChangeAdapters([&](net::AdapterTable& t) {
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->index == index) {
                // Erasing invalidates the iterator, so the loop must end here.
                t.erase(it);
                return true;
            }
        }
        return false;
    });
}

std::vector<net::Adapter> SimNetwork::Adapters() {
    return World().CopyAdapters();
}

void SimNetwork::SetWirelessInterfaces(std::vector<net::WirelessInterface> interfaces) {
    World().ChangeWireless([&](std::vector<net::WirelessInterface>& w) {
        w = std::move(interfaces);
        return true;
    });
}

bool SimNetwork::UpdateWirelessInterface(
    const GUID& guid, const std::function<void(net::WirelessInterface&)>& change) {
    return World().ChangeWireless([&](std::vector<net::WirelessInterface>& w) {
        for (auto& i : w) {
            if (i.guid == guid) {
                change(i);
                return true;
            }
        }
        return false;
    });
}

void SimNetwork::FailNext(net::NetCall call, int times, DWORD error) {
    World().FailNext(call, times, error);
}

void SimNetwork::GrowAdaptersOnRetry(net::Adapter extra) {
    World().GrowOnRetry(std::move(extra));
}

void SimNetwork::SetCallHook(std::function<void(net::NetCall)> hook) {
    World().SetHook(std::move(hook));
}

int SimNetwork::CallCount(net::NetCall call) {
    return World().Count(call);
}

// Writes out only on success. Without a slash, find gives npos, so substr takes the whole text as
// the address and the length stays 32.
bool SimNetwork::ParsePrefix(const std::string& text, net::Ipv4Prefix& out) {
    const std::size_t slash = text.find('/');
    std::uint32_t address = 0;
    if (!net::ParseIpv4(text.substr(0, slash), address)) return false;
    unsigned length = 32;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // Two digits are enough for 32 and keep the sum small. "/" and "/024" fail here, while
        // "/08" passes and means 8.
        if (digits.empty() || digits.size() > 2) return false;
        length = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            // For "24" the value goes from 0 to 2 and then to 24.
            length = length * 10 + static_cast<unsigned>(c - '0');
        }
        if (length > 32) return false;
    }
    out.address = address;
    out.prefixLength = static_cast<std::uint8_t>(length);
    return true;
}

// Collects into a local vector and moves it to out at the end, so failing input leaves out as it
// was. Separators may be mixed, and an empty text succeeds with no bytes.
bool SimNetwork::ParseMac(const std::string& text, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (pos < text.size()) {
        // Each byte after the first needs one separator before it, so "001a" fails at its third
        // character.
        if (!bytes.empty()) {
            if (text[pos] != ':' && text[pos] != '-') return false;
            ++pos;
        }
        // Catches a lone digit and a trailing separator: in "00:" the position is 3 after the
        // colon, and 5 is past the size of 3.
        if (pos + 2 > text.size()) return false;
        const int high = hex(text[pos]);
        const int low = hex(text[pos + 1]);
        if (high < 0 || low < 0) return false;
        // "1a" gives 1 * 16 + 10 = 26.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        pos += 2;
        if (bytes.size() > 8) return false;
    }
    out = std::move(bytes);
    return true;
}

}  // namespace sim
}  // namespace platform
