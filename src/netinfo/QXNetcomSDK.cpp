#include "netinfo/QXNetcomSDK.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netcom/McuHandlerWrap.h"
#include "netcom/QXNetcomService.h"
#include "netinfo/NetcomLog.h"
#include "netinfo/NetcomThread.h"
#include "netinfo/NetworkUtils.h"
#include "platform/Mutex.h"
#include "platform/Win32.h"

namespace {
constexpr DWORD kRefreshPeriodMs = 1500;
constexpr DWORD kPauseSliceMs = 25;  // without the wake-up event
}  // namespace

// The worker behind QXNetcomSDK. The creating thread runs the constructor (first picture
// included) and the destructor; the worker thread runs WorkingFunc; any thread may call
// GetNetworkInfos.
class QXNetcomSDK::Impl final : public QXNetcomUtils::Thread {
public:
    explicit Impl(bool useMcu);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::list<NetworkInfo> GetNetworkInfos();
    std::shared_ptr<const std::list<NetworkInfo>> Snapshot();
    const std::string& StartFailure() const { return startFailure; }

protected:
    void WorkingFunc() override;

private:
    void Refresh(NetworkInfoList& list);
    // The 1500 ms between two refreshes; cut short by the destructor.
    void Pause();
    static bool ListsDiffer(const std::list<NetworkInfo>& a, const std::list<NetworkInfo>& b);

    // Rebuilds `merged` from `lists`.
    void PublishLocked() QX_REQUIRES(mutex);

    QX::RecursiveMutex mutex;
    NetworkInfoList lists QX_GUARDED_BY(mutex);  // the last published picture
    // The same picture as one list, for readers that need no copy of their own.
    std::shared_ptr<const std::list<NetworkInfo>> merged QX_GUARDED_BY(mutex);
    HANDLE wakeEvent = nullptr;  // owned, may be null; auto-reset, signalled only by the destructor
    bool useMcu;
    std::string startFailure;  // set once by the constructor: the thread was refused
};

QXNetcomSDK::Impl::Impl(bool useMcu) : QXNetcomUtils::Thread("netcom SDK worker"), useMcu(useMcu) {
    if (useMcu) QXNetcomService::Instance();
    // No other thread exists yet, so the first picture goes straight into the stored lists.
    Refresh(lists);
    PublishLocked();
    wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The worker runs without its event too: it then pauses in short sleeps (Pause).
    if (wakeEvent == nullptr) {
        NETCOM_LOG("QXNetcomSDK", "QXNetcomSDK::Impl::Impl", qxlog::kFailure)
            << "wake-up event cannot be created (error " << GetLastError()
            << "); the worker pauses without it";
    }
    Start();
    if (!running.load()) startFailure = "its worker thread cannot be created: " + StartError();
}

QXNetcomSDK::Impl::~Impl() {
    running.exchange(false);
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
    Stop();
    // Other SDKs' workers make the service anew on their next refresh.
    if (useMcu) QXNetcomService::DestroyInstance();
    if (wakeEvent != nullptr) CloseHandle(wakeEvent);
}

void QXNetcomSDK::Impl::WorkingFunc() {
    NETCOM_LOG("QXNetcomSDK", "QXNetcomSDK::Impl::WorkingFunc", qxlog::kProgress)
        << "Thread started";
    while (running.load()) {
        NetworkInfoList fresh;
        Refresh(fresh);
        {
            QX::RecursiveMutexLock guard(mutex);
            if (ListsDiffer(lists.wired, fresh.wired) ||
                ListsDiffer(lists.wireless, fresh.wireless)) {
                lists.wired = fresh.wired;
                lists.wireless = fresh.wireless;
                PublishLocked();
            }
        }
        Pause();
    }
    NETCOM_LOG("QXNetcomSDK", "QXNetcomSDK::Impl::WorkingFunc", qxlog::kProgress) << "Thread quit";
}

void QXNetcomSDK::Impl::Pause() {
    if (wakeEvent != nullptr) {
        WaitForSingleObject(wakeEvent, kRefreshPeriodMs);
        return;
    }
    // The same period in slices, so that a destructor without the event to signal still
    // finds the worker within one slice.
    for (DWORD slept = 0; slept < kRefreshPeriodMs && running.load(); slept += kPauseSliceMs)
        Sleep(kPauseSliceMs);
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
    NetworkUtils::GetNetworks(list, std::shared_ptr<DeviceInfo>(), std::shared_ptr<DeviceInfo>());

    NetworkInfo board;
    std::vector<std::string> boardMacs;
    if (useMcu) QXNetcomService::Instance()->GetMcuNetworkInfo(board, boardMacs);

    // A connected host adapter whose MAC the board lists leads to the board: its record
    // gives way to one board record (when the board has a usable network) at the end of
    // the wired list. Only the host's own records are examined, not the ones appended.
    const std::size_t hostRecords = list.wired.size();
    auto record = list.wired.begin();
    for (std::size_t i = 0; i < hostRecords; ++i, ++record) {
        if (!record->connected || boardMacs.empty()) continue;
        for (const std::string& mac : boardMacs) {
            if (record->mac != mac) continue;
            record->connected = false;
            if (board.connected) {
                board.mac = record->mac;
                board.localIp = record->ip;
                list.wired.push_back(board);
            }
            break;
        }
    }

    // Unconnected wired adapters are of no use to a client; wireless ones stay listed.
    list.wired.remove_if([](const NetworkInfo& r) { return !r.connected; });
}

std::list<NetworkInfo> QXNetcomSDK::Impl::GetNetworkInfos() {
    QX::RecursiveMutexLock guard(mutex);
    std::list<NetworkInfo> result(lists.wired);
    result.insert(result.end(), lists.wireless.begin(), lists.wireless.end());
    return result;
}

void QXNetcomSDK::Impl::PublishLocked() {
    auto list = std::make_shared<std::list<NetworkInfo>>(lists.wired);
    list->insert(list->end(), lists.wireless.begin(), lists.wireless.end());
    merged = std::move(list);
}

std::shared_ptr<const std::list<NetworkInfo>> QXNetcomSDK::Impl::Snapshot() {
    QX::RecursiveMutexLock guard(mutex);
    return merged;
}

QXNetcomSDK::QXNetcomSDK(bool useMcu) : impl(std::make_unique<Impl>(useMcu)) {}

QXNetcomSDK::~QXNetcomSDK() = default;

std::string QXNetcomSDK::StartFailure() const {
    return impl->StartFailure();
}

std::list<NetworkInfo> QXNetcomSDK::GetNetworkInfos() {
    return impl->GetNetworkInfos();
}

std::shared_ptr<const std::list<NetworkInfo>> QXNetcomSDK::Snapshot() {
    return impl->Snapshot();
}

QXBoardLinkStatus QXNetcomSDK::BoardLink(unsigned answerWithinMs) {
    QXBoardLinkStatus status;
    const McuLinkStats link = McuGetLinkStats();
    switch (link.state) {
        case McuLinkStats::State::Starting:
            status.state = QXBoardLinkStatus::State::Starting;
            break;
        case McuLinkStats::State::Up:
            status.state = QXBoardLinkStatus::State::Up;
            break;
        case McuLinkStats::State::Lost:
            status.state = QXBoardLinkStatus::State::Down;
            break;
        case McuLinkStats::State::Idle:
            status.state = QXNetcomService::DevicePresent() ? QXBoardLinkStatus::State::Down
                                                            : QXBoardLinkStatus::State::NoBoard;
            break;
    }
    status.address = QXNetcomService::BoardAddress();
    if (link.answered)
        status.lastAnswerAgeMs = static_cast<DWORD>(GetTickCount() - link.lastAnswerTick);
    if (answerWithinMs > 0) {
        const QXNetcomService::Probe probe = QXNetcomService::Answers(answerWithinMs);
        status.serviceAnswers = probe == QXNetcomService::Probe::Answered;
        status.serviceRuns = probe != QXNetcomService::Probe::NoService;
    }
    McuRequests::ForEach([&](auto kind) {
        using Kind = decltype(kind);
        status.timeouts.emplace_back(Kind::statName, link.timeouts[Kind::code]);
    });
    return status;
}
