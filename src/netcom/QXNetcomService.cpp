#include "netcom/QXNetcomService.h"

#include <cstring>
#include <utility>

#include "mcu/McuHandler.h"
#include "netcom/McuHandlerWrap.h"
#include "netinfo/NetcomLog.h"
#include "platform/Mutex.h"
#include "platform/TextUtil.h"
#include "platform/WideText.h"

namespace {

constexpr const char* kUnit = "QXNetcomService";
constexpr const wchar_t* kWindowClass = L"QXNetcomSertviceWndClass";
// Posted by McuStartupCB after a failed start-up while the MCU is attached.
constexpr UINT kRetryMessage = WM_APP + 1;  // 32769
// Posted by McuLinkLostCB when the link's read thread has ended by itself.
constexpr UINT kLinkLostMessage = WM_APP + 2;
// A probe from Answers: wParam is its number, stored back once the loop gets to it.
constexpr UINT kProbeMessage = WM_APP + 3;
constexpr UINT kRetryPeriodMs = 5000;
// The MCU needs this long after its interface appears before it can be opened.
constexpr DWORD kArrivalSettleMs = 2000;
constexpr std::int32_t kNoLink = 3;
constexpr int kNetworkStateUp = 3;
constexpr const char* kWiredBoardName = "netcom";

// The HID device interface class {4D1E55B2-F16F-11CF-88CB-001111000030}.
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The service whose thread this is, for the window and timer procedures, which must reach
// their own service even after DestroyInstance has taken it out of the instance pointer.
// The service outlives its thread (it is joined before the last reference goes).
thread_local QXNetcomService* tService = nullptr;  // observer

// The process-wide instance pointer and the mutex guarding its creation and destruction.
// Never destroyed: a service or SDK thread still running at process exit must not find
// them gone.
QX::Mutex& InstanceMutex() {
    static QX::Mutex* mutex = new QX::Mutex;
    return *mutex;
}
std::shared_ptr<QXNetcomService>& InstanceSlot() {
    static auto* slot = new std::shared_ptr<QXNetcomService>;
    return *slot;  // read and written with std::atomic_load / atomic_store / atomic_exchange
}

// The board picture of the last completed update. Process-wide, so that a service created
// anew keeps showing it until its own state says otherwise. Its lock is a leaf taken under a
// service's state lock (two services may briefly exist at once, each with its own state
// lock). Never destroyed, for the same reason as the instance pointer.
struct Snapshot {
    QX::Mutex lock;
    NetworkInfo info QX_GUARDED_BY(lock);
    std::vector<std::string> macs QX_GUARDED_BY(lock);
};
Snapshot& TheSnapshot() {
    static Snapshot* snapshot = new Snapshot;
    return *snapshot;
}

// The one board chain (never destroyed: link threads may report while the process exits).
BoardChain& TheChain() {
    static BoardChain* chain = new BoardChain;
    return *chain;
}

using Step = BoardChain::Step;

// A start-up on a link that is up starts no chain within this long of the last one's end.
constexpr DWORD kChainPeriodMs = 1500;

void RefreshSnapshotLocked(const BoardChain& c) QX_REQUIRES(c.lock) {
    Snapshot& snapshot = TheSnapshot();
    QX::MutexLock guard(snapshot.lock);
    NetworkInfo info;
    info.connected = c.netType != kNoLink && QXNetcomService::IsValidIpText(c.ip);
    info.type = QXNetworkType::kBoard;
    info.name = c.ssid;
    info.ip = c.ip;
    snapshot.info = std::move(info);
    snapshot.macs = c.macs;
}

void ChainEndedLocked(BoardChain& c) QX_REQUIRES(c.lock) {
    c.awaiting = Step::None;
    c.chainEnded = true;
    c.lastChainEnd = GetTickCount();
}

// The board has left: no usable link, no address, no MAC list, and the chain under way (if
// any) ends: its answers, still coming, belong to the board as it was. The picture becomes
// that of no board.
void ForgetBoardLocked(BoardChain& c) QX_REQUIRES(c.lock) {
    c.netType = kNoLink;
    c.fType = false;
    c.ip.clear();
    c.awaiting = Step::None;
    // A chain cut short would otherwise leave `updating` set for ever, and readers on the
    // departed board's picture.
    c.updating = false;
    // Kept, the departed board's MAC list would go on hiding the host adapters it named
    // although no board record can take their place.
    c.macs.clear();
    c.chainCompleted = true;
    c.inherited = false;
    c.chainDue = false;
    RefreshSnapshotLocked(c);
}

// A chain ended without its MAC list: the start-up failed, the board check said no (or timed
// out), the address never came, the link was lost, or the window never came to be. A picture
// that was there before the current service is kept only while the first chain of its time
// runs: the board it shows may have left while no service watched, so it goes now.
void EndChainUnfinishedLocked(BoardChain& c) QX_REQUIRES(c.lock) {
    ChainEndedLocked(c);
    if (!c.inherited) return;
    c.inherited = false;
    c.netType = kNoLink;
    c.ip.clear();
    c.macs.clear();
    c.updating = false;
    c.chainCompleted = true;
    RefreshSnapshotLocked(c);
}

// The service McuStartupCB works on: on the service thread that thread's own (alive while
// its thread runs, even when DestroyInstance has taken it out: nothing there may create
// another), elsewhere the current one, created if there is none.
struct CallbackService {
    CallbackService() : service(tService) {
        if (service == nullptr) {
            holder = QXNetcomService::Instance();
            service = holder.get();
        }
    }
    std::shared_ptr<QXNetcomService> holder;
    QXNetcomService* service;  // observer; kept alive by holder or by its running thread
};

// Logs and returns false when the chain does not wait for this answer.
bool Awaited(BoardChain& c, Step step, const char* function) QX_REQUIRES(c.lock) {
    if (c.awaiting == step) return true;
    NETCOM_LOG(kUnit, function, qxlog::kProgress) << "not awaited, ignore";
    return false;
}

std::string TextOf(const char* text, int length) {
    if (text == nullptr || length <= 0) return std::string();
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Instance and lifetime

QXNetcomService::QXNetcomService()
    : QXNetcomUtils::Thread("netcom service"), state(std::make_unique<NetcomServiceState>()) {
    state->quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

QXNetcomService::~QXNetcomService() {
    Shutdown();
    if (state->quitEvent != nullptr) CloseHandle(state->quitEvent);
}

std::shared_ptr<QXNetcomService> QXNetcomService::Instance() {
    std::shared_ptr<QXNetcomService> service = std::atomic_load(&InstanceSlot());
    if (service) return service;
    QX::MutexLock guard(InstanceMutex());
    service = std::atomic_load(&InstanceSlot());
    if (!service) {
        service.reset(new QXNetcomService());
        service->Start();
        // Without its thread the service learns nothing of the board: callers get this
        // thread-less service (its facts are the last snapshot) and the next call tries
        // again. Logged once until a service starts again: SDK workers call every 1500 ms.
        static std::atomic<bool> failureLogged{false};
        // A thread that ran and has ended already (its window closed at once) was launched
        // all the same: that service is the instance, as any other whose thread has ended.
        if (!service->StartError().empty()) {
            if (!failureLogged.exchange(true)) {
                NETCOM_LOG(kUnit, "Instance", qxlog::kFailure)
                    << "cannot create the netcom service thread: " << service->StartError()
                    << "; the board's network is left out until it can be created";
            }
            return service;
        }
        failureLogged.store(false);
        {
            // What readers see now was there before this service.
            BoardChain& c = TheChain();
            QX::MutexLock chainGuard(c.lock);
            c.inherited = true;
        }
        std::atomic_store(&InstanceSlot(), service);
    }
    return service;
}

void QXNetcomService::ResetBoardForTesting() {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    BoardChain fresh;
    QX::MutexLock freshGuard(fresh.lock);
    c.updating = fresh.updating;
    c.fType = fresh.fType;
    c.netType = fresh.netType;
    c.ip.clear();
    c.ssid.clear();
    c.macs.clear();
    c.awaiting = fresh.awaiting;
    c.chainCompleted = fresh.chainCompleted;
    c.inherited = fresh.inherited;
    c.chainEnded = fresh.chainEnded;
    c.lastChainEnd = fresh.lastChainEnd;
    c.chainDue = fresh.chainDue;
    Snapshot& snapshot = TheSnapshot();
    QX::MutexLock snapshotGuard(snapshot.lock);
    snapshot.info = NetworkInfo{};
    snapshot.macs.clear();
}

void QXNetcomService::DestroyInstance() {
    std::shared_ptr<QXNetcomService> service;
    {
        QX::MutexLock guard(InstanceMutex());
        service = std::atomic_exchange(&InstanceSlot(), std::shared_ptr<QXNetcomService>());
    }
    if (!service) return;
    // No lock held: the service thread may be inside a callback that needs Instance().
    service->Shutdown();
    // `service` goes here; callbacks still holding the service delete it when they end.
}

QXNetcomService::Probe QXNetcomService::Answers(DWORD waitMs) {
    std::shared_ptr<QXNetcomService> service = std::atomic_load(&InstanceSlot());
    if (!service) return Probe::NoService;
    NetcomServiceState& s = *service->state;
    const DWORD threadId = s.threadId.load();
    if (threadId == 0) return Probe::NoService;  // its window (and queue) is not there yet
    const std::uint64_t probe = s.probesPosted.fetch_add(1) + 1;
    if (!PostThreadMessageW(threadId, kProbeMessage, static_cast<WPARAM>(probe), 0))
        return Probe::NoService;  // the thread has ended
    // Short sleeps: the answer is one atomic store, and the caller checks seldom.
    constexpr DWORD kStepMs = 5;
    for (DWORD waited = 0;; waited += kStepMs) {
        if (s.probesAnswered.load() >= probe) return Probe::Answered;
        if (waited >= waitMs) break;
        Sleep(kStepMs);
    }
    // A service taken out (or ended) meanwhile never reads the probe: that is no hang.
    const bool gone = std::atomic_load(&InstanceSlot()) != service || s.threadId.load() == 0;
    return gone ? Probe::NoService : Probe::Silent;
}

bool QXNetcomService::DevicePresent() {
    std::shared_ptr<QXNetcomService> service = std::atomic_load(&InstanceSlot());
    if (!service) return false;
    QX::MutexLock guard(service->state->lock);
    return service->state->devicePresent;
}

std::string QXNetcomService::BoardAddress() {
    Snapshot& snapshot = TheSnapshot();
    QX::MutexLock guard(snapshot.lock);
    return snapshot.info.connected ? snapshot.info.ip : std::string();
}

void QXNetcomService::Shutdown() {
    // Sequentially consistent pair with WorkingFunc: either the thread sees the request
    // before its loop, or this sees its threadId (its queue exists by then) and posts.
    state->quitRequested.store(true);
    if (state->quitEvent != nullptr) SetEvent(state->quitEvent);
    const DWORD threadId = state->threadId.load();
    if (threadId != 0) PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    Stop();
}

// ---------------------------------------------------------------------------------------
// Service thread

void QXNetcomService::WorkingFunc() {
    tService = this;
    NetcomServiceState& s = *state;
    s.serviceThread.Check();

    HWND window = CreateServiceWindow();
    if (window == nullptr) {
        tService = nullptr;
        return;
    }
    s.window = window;
    s.threadId.store(GetCurrentThreadId());

    if (!s.quitRequested.load()) {
        McuSetLinkLostCB(McuLinkLostCB);
        McuStartup(McuStartupCB);

        MSG msg;
        for (;;) {
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0 || got == -1) break;
            if (msg.hwnd == nullptr && msg.message == kRetryMessage) ArmRetryTimer();
            if (msg.hwnd == nullptr && msg.message == kLinkLostMessage) OnLinkLost();
            if (msg.hwnd == nullptr && msg.message == kProbeMessage)
                s.probesAnswered.store(static_cast<std::uint64_t>(msg.wParam));
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // Leave nothing behind that could still deliver to this thread: a device event sent to
    // a window whose thread no longer reads would never be handled.
    const UINT_PTR pending = s.retryTimerId.exchange(0);
    if (pending != 0) KillTimer(nullptr, pending);
    if (s.deviceNotify != nullptr) {
        UnregisterDeviceNotification(s.deviceNotify);
        s.deviceNotify = nullptr;
    }
    if (s.window != nullptr) DestroyWindow(s.window);  // its WM_DESTROY quit is never read
    s.window = nullptr;
    // The queue ends with the thread and its id may be given to a new thread: nobody may
    // post to it any more.
    s.threadId.store(0);
    tService = nullptr;
}

HWND QXNetcomService::CreateServiceWindow() {
    NetcomServiceState& s = *state;
    int failures = 0;
    for (;;) {
        WNDCLASSEXW windowClass;
        std::memset(&windowClass, 0, sizeof(windowClass));
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = WndProc;
        windowClass.lpszClassName = kWindowClass;
        windowClass.hInstance = nullptr;
        // A class left registered by an earlier service thread is simply used again.
        RegisterClassExW(&windowClass);
        HWND window = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                      nullptr, nullptr);
        if (window != nullptr) {
            if (failures > 0) {
                NETCOM_LOG(kUnit, "WorkingFunc", qxlog::kProgress)
                    << "message window created after " << failures << " failed attempts";
            }
            return window;
        }
        // A desktop that is not ready yet (at boot) refuses windows for a while: the board
        // stays unseen until the window exists, so it is tried again every retry period,
        // with one line for the whole stretch of failures.
        const DWORD error = GetLastError();
        if (failures++ == 0) {
            NETCOM_LOG(kUnit, "WorkingFunc", qxlog::kFailure)
                << "CreateWindowExW failed: " << error << "; tried again every " << kRetryPeriodMs
                << " ms";
            BoardChain& c = TheChain();
            QX::MutexLock guard(c.lock);
            EndChainUnfinishedLocked(c);
        }
        if (s.quitEvent != nullptr)
            WaitForSingleObject(s.quitEvent, kRetryPeriodMs);
        else
            Sleep(kRetryPeriodMs);
        if (s.quitRequested.load()) return nullptr;
    }
}

void QXNetcomService::ArmRetryTimer() {
    NetcomServiceState& s = *state;
    bool retry;
    {
        QX::MutexLock guard(s.lock);
        retry = s.devicePresent || s.retryUntilRemoved;
    }
    const UINT_PTR pending = s.retryTimerId.exchange(0);
    if (pending != 0) KillTimer(nullptr, pending);
    // A request that was still queued when the removal notification came is void: the
    // removal cancels retries.
    if (!retry) return;
    s.retryTimerId.store(SetTimer(nullptr, kRetryMessage, kRetryPeriodMs, OnRetryTimer));
}

void QXNetcomService::OnLinkLost() {
    NetcomServiceState& s = *state;
    {
        QX::MutexLock guard(s.lock);
        // A device notification since has dealt with the link already.
        if (!s.linkLost) return;
        s.linkLost = false;
        // The link was up, so the MCU is attached even if no arrival was seen (one attached
        // before the service started): retried until it is back or a removal comes.
        s.retryUntilRemoved = true;
        BoardChain& c = TheChain();
        QX::MutexLock chainGuard(c.lock);
        EndChainUnfinishedLocked(c);
    }
    NETCOM_LOG(kUnit, "OnLinkLost", qxlog::kProgress) << "mcu link lost, restart";
    McuShutdown();
    ArmRetryTimer();
}

void CALLBACK QXNetcomService::OnRetryTimer(HWND, UINT, UINT_PTR idEvent, DWORD) {
    QXNetcomService* self = tService;
    if (self == nullptr || idEvent == 0) return;
    // Only the pending timer counts; a successful start-up may have just cleared it (from
    // another thread, which may not kill it: it is killed here, where it fires).
    UINT_PTR expected = idEvent;
    const bool pending = self->state->retryTimerId.compare_exchange_strong(expected, 0);
    KillTimer(nullptr, idEvent);
    if (!pending) return;
    // No lock held: the start-up callback may run at once on this thread and take it.
    McuStartup(McuStartupCB);
}

LRESULT CALLBACK QXNetcomService::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    QXNetcomService* self = tService;
    if (self != nullptr) {
        NetcomServiceState& s = *self->state;
        s.serviceThread.Check();
        switch (message) {
            case WM_CREATE: {
                DEV_BROADCAST_DEVICEINTERFACE_W filter;
                std::memset(&filter, 0, sizeof(filter));
                filter.dbcc_size = sizeof(filter);
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_reserved = 0;
                filter.dbcc_classguid = kHidInterfaceClass;
                s.deviceNotify =
                    RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
                break;
            }
            case WM_DESTROY:
                PostQuitMessage(0);
                if (s.window == hwnd) s.window = nullptr;
                break;
            case WM_CLOSE:
                if (s.deviceNotify != nullptr) {
                    UnregisterDeviceNotification(s.deviceNotify);
                    s.deviceNotify = nullptr;
                }
                DestroyWindow(hwnd);
                break;
            case WM_DEVICECHANGE:
                self->OnDeviceChange(wParam, lParam);
                break;
            default:
                break;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void QXNetcomService::OnDeviceChange(WPARAM event, LPARAM data) {
    if (data == 0) return;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    const std::string path = platform::ToLowerAscii(platform::WideToUtf8(device->dbcc_name));
    if (McuHandler::Instance()->GetMcuTypeByPath(path) == 0) return;

    if (event == DBT_DEVICEARRIVAL) {
        NETCOM_LOG(kUnit, "WndProc", qxlog::kProgress) << "mcu insert";
        SetDevicePresent(true);
        // The settle time, cut short when the service is asked to quit: then no start-up
        // follows (its callback would find no service and make one that nobody owns).
        if (state->quitEvent != nullptr)
            WaitForSingleObject(state->quitEvent, kArrivalSettleMs);
        else
            Sleep(kArrivalSettleMs);
        if (state->quitRequested.load()) return;
        McuStartup(McuStartupCB);
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        NETCOM_LOG(kUnit, "WndProc", qxlog::kProgress) << "mcu removed";
        SetDevicePresent(false);
        McuShutdown();
    }
}

void QXNetcomService::SetDevicePresent(bool present) {
    NetcomServiceState& s = *state;
    QX::MutexLock guard(s.lock);
    s.devicePresent = present;
    s.linkLost = false;
    if (!present) s.retryUntilRemoved = false;
    BoardChain& c = TheChain();
    QX::MutexLock chainGuard(c.lock);
    if (present) {
        c.netType = kNoLink;
        c.fType = false;
        c.ip.clear();
        // The chain under way, if any, ends here: its answers, still coming, belong to the
        // board as it was before this notification. The start-up that follows runs one.
        c.awaiting = Step::None;
        c.chainDue = true;
        // An arrival leaves the address empty but keeps the MAC list: published, that would
        // hide the board's adapter with no board record in its place. Readers keep the last
        // picture until the chain that follows completes.
        c.chainCompleted = false;
    } else {
        // The facts are every service's: whichever window heard of the removal, no service
        // shows the board any more.
        ForgetBoardLocked(c);
    }
    const UINT_PTR pending = s.retryTimerId.exchange(0);
    if (pending != 0) KillTimer(nullptr, pending);
}

// ---------------------------------------------------------------------------------------
// Cached facts

bool QXNetcomService::GetMcuNetworkInfo(NetworkInfo& info, std::vector<std::string>& macs) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    if (!c.updating && c.chainCompleted) RefreshSnapshotLocked(c);
    Snapshot& snapshot = TheSnapshot();
    QX::MutexLock snapshotGuard(snapshot.lock);
    info = snapshot.info;
    macs = snapshot.macs;
    return snapshot.info.connected;
}

bool QXNetcomService::IsValidIpText(const std::string& text) {
    static const in_addr_t any = inet_addr("0.0.0.0");
    static const in_addr_t loopback = inet_addr("127.0.0.1");
    std::string address;
    for (char c : text)
        if (c >= '.' && c <= '9') address.push_back(c);
    if (address.empty()) return false;
    const in_addr_t value = inet_addr(address.c_str());
    return value != any && value != loopback;
}

// ---------------------------------------------------------------------------------------
// The request chain: start-up, board model, IP, network state, network type, name, MACs.

void McuStartupCB(bool ok) {
    CallbackService target;
    NetcomServiceState& s = *target.service->state;
    QX::MutexLock guard(s.lock);
    NETCOM_LOG(kUnit, "McuStartupCB", qxlog::kProgress) << "McuStartupCB: " << (ok ? "1" : "0");
    // A service on its way out starts no chain; the next one runs its own.
    if (s.quitRequested.load()) return;
    const DWORD serviceThread = s.threadId.load();
    BoardChain& c = TheChain();
    if (!ok) {
        if ((s.devicePresent || s.retryUntilRemoved) && serviceThread != 0)
            PostThreadMessageW(serviceThread, kRetryMessage, 0, 0);
        QX::MutexLock chainGuard(c.lock);
        EndChainUnfinishedLocked(c);
        return;
    }
    s.retryUntilRemoved = false;
    const UINT_PTR pending = s.retryTimerId.exchange(0);
    // Only the service thread may kill its timer; elsewhere it is killed when it fires
    // and finds itself no longer pending.
    const bool onServiceThread = serviceThread == GetCurrentThreadId();
    if (pending != 0 && onServiceThread) KillTimer(nullptr, pending);
    QX::MutexLock chainGuard(c.lock);
    // On the service thread the result comes at once: McuStartup found the link up. Every
    // new service starts the link, and sessions come and go at any rate: unless a device
    // arrival asks for it, such a start-up leaves the board alone while a chain is under
    // way (an earlier service's, carried on by this one) or the last one has just ended.
    if (onServiceThread && !c.chainDue &&
        (c.awaiting != Step::None ||
         (c.chainEnded && GetTickCount() - c.lastChainEnd < kChainPeriodMs)))
        return;
    c.chainDue = false;
    c.awaiting = Step::Board;
    McuCheckBoard(PfnFTypeNotifyCB);
}

void PfnFTypeNotifyCB(bool isModel) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    NETCOM_LOG(kUnit, "PfnFTypeNotifyCB", qxlog::kProgress)
        << "PfnFTypeNotifyCB: " << (isModel ? "1" : "0");
    if (!Awaited(c, Step::Board, "PfnFTypeNotifyCB")) return;
    if (!isModel) {
        EndChainUnfinishedLocked(c);
        return;
    }
    c.netType = kNoLink;
    c.updating = true;
    c.fType = true;
    c.awaiting = Step::Ip;
    McuRequestIp(McuRequestIpCB);
}

void McuRequestIpCB(const char* text, int length) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    const std::string ip = TextOf(text, length);
    NETCOM_LOG(kUnit, "McuRequestIpCB", qxlog::kProgress)
        << "McuRequestIpCB " << qxlog::Escaped(ip);
    if (!c.fType) {
        NETCOM_LOG(kUnit, "McuRequestIpCB", qxlog::kProgress) << "is not f type, ignore";
        return;
    }
    if (ip == c.ip) {
        NETCOM_LOG(kUnit, "McuRequestIpCB", qxlog::kProgress) << "ip not change, ignore";
        if (c.awaiting != Step::Ip) return;
        // The board confirmed the address it had: the picture stands. No address at all (the
        // request timed out, or the board has none) tells nothing of the board there was.
        if (ip.empty()) {
            EndChainUnfinishedLocked(c);
        } else {
            c.inherited = false;
            ChainEndedLocked(c);
        }
        return;
    }
    c.updating = true;
    c.ip = QXNetcomService::IsValidIpText(ip) ? ip : std::string();
    c.awaiting = Step::State;
    McuRequestNetworkState(McuRequestNetworkStateCB);
}

void McuRequestNetworkStateCB(int state) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    NETCOM_LOG(kUnit, "McuRequestNetworkStateCB", qxlog::kProgress)
        << "McuRequestNetworkStateCB " << state;
    if (!Awaited(c, Step::State, "McuRequestNetworkStateCB")) return;
    if (state == kNetworkStateUp) {
        c.awaiting = Step::Type;
        McuRequestNetworkType(McuRequestNetworkTypeCB);
        return;
    }
    c.netType = kNoLink;
    c.ip.clear();
    c.awaiting = Step::Mac;
    McuRequestMac(McuRequestMacCB);
}

void McuRequestNetworkTypeCB(int type) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    NETCOM_LOG(kUnit, "McuRequestNetworkTypeCB", qxlog::kProgress)
        << "McuRequestNetworkTypeCB " << type;
    if (!Awaited(c, Step::Type, "McuRequestNetworkTypeCB")) return;
    if (type == QXNetworkType::kWireless) {
        c.netType = QXNetworkType::kWireless;
        c.awaiting = Step::Ssid;
        McuRequestSsid(McuRequestSsidCB);
        return;
    }
    if (type == QXNetworkType::kWired) {
        c.netType = QXNetworkType::kWired;
        c.ssid = kWiredBoardName;
    } else {
        c.netType = kNoLink;
    }
    c.awaiting = Step::Mac;
    McuRequestMac(McuRequestMacCB);
}

void McuRequestSsidCB(const char* text, int length) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    const std::string name = TextOf(text, length);
    NETCOM_LOG(kUnit, "McuRequestSsidCB", qxlog::kProgress)
        << "McuRequestSsidCB " << qxlog::Escaped(name);
    if (!Awaited(c, Step::Ssid, "McuRequestSsidCB")) return;
    c.ssid = name.empty() ? std::string(kWiredBoardName) : name;
    c.awaiting = Step::Mac;
    McuRequestMac(McuRequestMacCB);
}

void McuRequestMacCB(const char* text, int length, char delimiter) {
    BoardChain& c = TheChain();
    QX::MutexLock guard(c.lock);
    const std::string list = TextOf(text, length);
    NETCOM_LOG(kUnit, "McuRequestMacCB", qxlog::kProgress)
        << "McuRequestMacCB " << qxlog::Escaped(list);
    // In particular a list that arrives after a removal: it must not bring back the
    // departed board's MAC addresses.
    if (!Awaited(c, Step::Mac, "McuRequestMacCB")) return;
    c.macs.clear();
    std::size_t begin = 0;
    while (begin < list.size()) {
        std::size_t end = list.find(delimiter, begin);
        if (end == std::string::npos) end = list.size();
        if (end > begin) c.macs.push_back(platform::ToLowerAscii(list.substr(begin, end - begin)));
        begin = end + 1;
    }
    c.updating = false;
    c.chainCompleted = true;
    c.inherited = false;
    ChainEndedLocked(c);
    // Published now, not at the next read: a chain that a later start-up begins keeps the
    // picture of this one while it runs, so this one must be the picture.
    RefreshSnapshotLocked(c);
}

void McuLinkLostCB() {
    // No service is made for this: without one, the next service's McuStartup restarts the
    // link (the wrapper remembers that it was lost).
    QXNetcomService* service = tService;
    std::shared_ptr<QXNetcomService> holder;
    if (service == nullptr) {
        holder = std::atomic_load(&InstanceSlot());
        service = holder.get();
    }
    if (service == nullptr) return;
    NetcomServiceState& s = *service->state;
    QX::MutexLock guard(s.lock);
    s.linkLost = true;
    const DWORD serviceThread = s.threadId.load();
    // The shutdown joins the link's threads: it is the service thread's to do.
    if (serviceThread != 0) PostThreadMessageW(serviceThread, kLinkLostMessage, 0, 0);
}
