#include "netinfo/QXNetcomSDK.h"

#include <cstddef>
#include <mutex>

#include "netinfo/NetcomLog.h"
#include "netinfo/NetcomThread.h"
#include "platform/Win32.h"

namespace {
constexpr DWORD kRefreshPeriodMs = 1500;
}

// The worker behind QXNetcomSDK. The creating thread runs the constructor (first picture
// included) and the destructor; the worker thread runs WorkingFunc; any thread may call
// GetNetworkInfos.
class QXNetcomSDK::Impl : public QXNetcomUtils::Thread {
public:
    explicit Impl(bool useMcu);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::list<NetworkInfo> GetNetworkInfos();

protected:
    void WorkingFunc() override;

private:
    void Refresh(NetworkInfoList& list);
    static bool ListsDiffer(const std::list<NetworkInfo>& a, const std::list<NetworkInfo>& b);

    std::recursive_mutex mutex;  // guards lists
    NetworkInfoList lists;       // the last published picture
    HANDLE wakeEvent = nullptr;  // owned; auto-reset, signalled only by the destructor
    bool useMcu;
};

QXNetcomSDK::Impl::Impl(bool useMcu) : useMcu(useMcu) {
    // No other thread exists yet, so the first picture goes straight into the stored lists.
    Refresh(lists);
    wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Start();
}

QXNetcomSDK::Impl::~Impl() {
    running.exchange(false);
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
    Stop();
    if (wakeEvent != nullptr) CloseHandle(wakeEvent);
}

void QXNetcomSDK::Impl::WorkingFunc() {
    NETCOM_LOG("QXNetcomSDK", "QXNetcomSDK::Impl::WorkingFunc", 1) << "Thread started";
    while (running.load()) {
        NetworkInfoList fresh;
        Refresh(fresh);
        {
            std::lock_guard<std::recursive_mutex> guard(mutex);
            if (ListsDiffer(lists.wired, fresh.wired) ||
                ListsDiffer(lists.wireless, fresh.wireless)) {
                lists.wired = fresh.wired;
                lists.wireless = fresh.wireless;
            }
        }
        if (wakeEvent != nullptr) {
            WaitForSingleObject(wakeEvent, kRefreshPeriodMs);
        } else {
            Sleep(kRefreshPeriodMs);
        }
    }
    NETCOM_LOG("QXNetcomSDK", "QXNetcomSDK::Impl::WorkingFunc", 1) << "Thread quit";
}

bool QXNetcomSDK::Impl::ListsDiffer(const std::list<NetworkInfo>& a,
                                    const std::list<NetworkInfo>& b) {
    if (a.size() != b.size()) return true;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        // connected, reserved, localIp, mask, gateways and dhcpServers are left out on
        // purpose: a change in them alone does not make a new picture.
        if (ia->index != ib->index || ia->type != ib->type || ia->mac != ib->mac ||
            ia->ip != ib->ip || ia->adapterName != ib->adapterName || ia->name != ib->name)
            return true;
    }
    return false;
}

void QXNetcomSDK::Impl::Refresh(NetworkInfoList& list) {
    // Host enumeration and the board merge are added here once their units exist; until
    // then only the filtering of unconnected wired records applies.
    list.wired.remove_if([](const NetworkInfo& r) { return !r.connected; });
}

std::list<NetworkInfo> QXNetcomSDK::Impl::GetNetworkInfos() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    std::list<NetworkInfo> result(lists.wired);
    result.insert(result.end(), lists.wireless.begin(), lists.wireless.end());
    return result;
}

QXNetcomSDK::QXNetcomSDK(bool useMcu) : impl(std::make_unique<Impl>(useMcu)) {}

QXNetcomSDK::~QXNetcomSDK() = default;

std::list<NetworkInfo> QXNetcomSDK::GetNetworkInfos() { return impl->GetNetworkInfos(); }
