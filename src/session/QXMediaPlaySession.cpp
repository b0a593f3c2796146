#include "session/QXMediaPlaySession.h"

#include <new>
#include <typeinfo>

#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "message/JMProtocolSdk.h"
#include "netinfo/QXNetcomSDK.h"
#include "platform/Mutex.h"
#include "platform/Win32.h"
#include "session/QXFrameLogger.h"
#include "session/QXLog.h"
#include "session/QXSingleton.h"
#include "streamplay/QXMediaStreamPlayService.h"
#include "utils/FdSet.h"
#include "utils/SysClock.h"

using JM_Message::HandsharkReqMessage;
using JM_Message::HandsharkRspMessage;
using JM_Message::JMMessageHeader;
using JM_Message::JMNetworkItem;
using JM_Message::MirrorResponseMessage;
using JM_Message::SendResponseMessage;

namespace {

// The connection's output-queue limit in bytes: the largest int, so the session itself sets
// none; TcpConnection.h says what the connection makes of it.
constexpr int kNoOutputLimit = 2147483647;
constexpr long long kHandsharkLimitMilliseconds = 3000;

// Distinct function types a session may have waiting for release; far above the four that
// exist, so only a caller inventing types meets it.
constexpr std::size_t kPendingReleaseLimit = 32;

// The process's traffic (Traffic()): lock-free counts, one per type code below the bound.
constexpr int kCountedTypeCodes = 1024;
struct TrafficCounters {
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> framesSent[kCountedTypeCodes] = {};
    std::atomic<std::uint64_t> otherFramesSent{0};
};
TrafficCounters& Counters() {
    static TrafficCounters* counters =
        new TrafficCounters;  // never destroyed: sessions may outlive statics
    return *counters;
}

constexpr std::int32_t kNetworkInfoFound = 1;
constexpr std::int32_t kNetworkInfoEmpty = -100;

using AirPlay = QX::Singleton<QXMediaAirPlayServer>;

}  // namespace

QXMediaPlaySession::QXMediaPlaySession(IQXMediaPlayClient* client, unsigned int& socket,
                                       sockaddr& addr)
    : Thread("session"), TcpConnection(socket, addr, kNoOutputLimit), client_(client) {}

QXMediaPlaySession::~QXMediaPlaySession() {
    // The host stops the thread before it lets go. A thread left running would go on
    // waiting, without a time limit, on descriptors the bases are about to close: it is
    // stopped here, while the session is still whole.
    if (Working()) {
        QX_LOG("QXMediaPlaySession::~QXMediaPlaySession", qxlog::kFailure)
            << "destroyed while its thread runs; stopping the thread first";
        StopBlocking();
    }
}

bool QXMediaPlaySession::Start() {
    std::string why;
    if (!HasWakeEvent()) {
        why = "its connection has no wake-up event";
    } else {
        SetSetUp(SetUp::Pending);
        if (Thread::Start()) return true;
        SetSetUp(SetUp::None);
        why = "its thread cannot be created: " + StartError();
    }
    LogRefusal(why);
    return false;
}

void QXMediaPlaySession::SetSetUp(SetUp state) {
    {
        QX::MutexLock guard(mutex_);
        setUp_ = state;
    }
    setUpChanged_.notify_all();
}

void QXMediaPlaySession::LogRefusal(const std::string& why) {
    QX_LOG("QXMediaPlaySession::Start", qxlog::kFailure)
        << "session of " << IP() << " cannot start: " << why;
}

std::shared_ptr<QXNetcomSDK> QXMediaPlaySession::SetUpNetcomSdk(std::string& failure) {
    std::shared_ptr<QXNetcomSDK> sdk = std::atomic_load(&netcomSdk_);
    if (sdk) return sdk;
    try {
        sdk = std::make_shared<QXNetcomSDK>(true);
        failure = sdk->StartFailure();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    }
    if (!failure.empty()) return nullptr;
    std::atomic_store(&netcomSdk_, sdk);
    return sdk;
}

std::shared_ptr<QXNetcomSDK> QXMediaPlaySession::NetcomSdk() {
    std::shared_ptr<QXNetcomSDK> sdk = std::atomic_load(&netcomSdk_);
    if (sdk) return sdk;
    {
        // While the session thread sets up, its picture is a moment away.
        QX::MutexLock guard(mutex_);
        guard.Wait(setUpChanged_,
                   [this]() QX_REQUIRES(mutex_) { return setUp_ != SetUp::Pending; });
        if (setUp_ != SetUp::None) return std::atomic_load(&netcomSdk_);
    }
    // A session driven without its thread (tests route on the calling thread) sets up here,
    // once.
    std::string failure;
    sdk = SetUpNetcomSdk(failure);
    if (!sdk) {
        LogRefusal("its netcom SDK worker did not start: " + failure);
        SetSetUp(SetUp::Failed);
    }
    return sdk;
}

std::string QXMediaPlaySession::IP() {
    return GetIP();
}

void QXMediaPlaySession::CloseService(int funcType) {
    bool queued = false;
    {
        QX::MutexLock guard(mutex_);
        // One release is carried out per pass of the loop, while a client may ask for them
        // much faster (853): a release already pending, or covered by a pending release of
        // every function, is not queued again, so each function type waits at most once.
        // Such a call needs no wake: the pending entry has had its own.
        for (int pending : pendingReleases_) {
            if (pending == funcType || (pending == QXFuncType::kAll && funcType >= 0)) return;
        }
        if (pendingReleases_.size() < kPendingReleaseLimit) {
            pendingReleases_.push_back(funcType);
            queued = true;
        }
    }
    if (queued) {
        // After the append: the loop drains the wake before it looks at the list.
        WakeServicingThread();
        return;
    }
    QX_LOG("QXMediaPlaySession::CloseService", qxlog::kFailure)
        << "pending-release list of " << IP() << " is full (" << kPendingReleaseLimit
        << " entries): release of function " << funcType << " dropped";
}

void QXMediaPlaySession::StopBlocking() {
    ClearWorking();
    WakeServicingThread();
    Thread::StopBlocking();
}

void QXMediaPlaySession::WorkingFunc() {
    // The session's lines count against its own rate limit, whatever code writes them.
    platform::LogSource logSource(qxlog::Escaped(IP()));
    // The session's own set-up runs here, not on the host's thread, so a host accepting a
    // burst of connections never waits for one: the netcom SDK, its first picture and its
    // worker. Nothing is read before it is done. A session whose SDK worker cannot start is
    // refused with the line Start would write: its connection is closed (the handshake
    // request may have gone out already) and the host told that the session ends.
    std::string failure;
    if (!SetUpNetcomSdk(failure)) {
        LogRefusal("its netcom SDK worker did not start: " + failure);
        SetSetUp(SetUp::Failed);
        ended_.store(true, std::memory_order_release);
        ClearWorking();
        CloseSocket();
        if (client_ != nullptr) client_->OnSessionExit();
        return;
    }
    SetSetUp(SetUp::Ready);
    QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << "Session thread start";
    SetThreadPriority(GetHandle(), THREAD_PRIORITY_ABOVE_NORMAL);
    {
        // The socket and the wake descriptor stay open until the loop has ended, so their
        // registration lasts: a wait registers nothing anew.
        FdSet set(FdSet::Mode::kLasting);
        bool releasePending = false;
        while (Working()) {
            set.Reset();
            BuildFdSet(set);
            // A pass that received bytes reads again before it waits: under load the next
            // request is usually there already, and the wait would only report it.
            if (!ReadBeforeWait(set) &&
                set.SelectMilliSeconds(WaitMilliSeconds(releasePending)) < 0)
                Sleep(Thread::DURATION);

            if (!ProcessFdSet(set)) {
                if (client_ != nullptr) client_->OnSessionDisconnected();
                break;
            }

            bool taken = false;
            int funcType = 0;
            {
                QX::MutexLock guard(mutex_);
                if (!pendingReleases_.empty()) {
                    funcType = pendingReleases_.front();
                    pendingReleases_.pop_front();
                    taken = true;
                }
                releasePending = !pendingReleases_.empty();
            }
            if (taken && funcType >= 0) {
                static_cast<IQXMediaPlaySession*>(this)->ReleaseClient(std::weak_ptr<IQXFuncBase>(),
                                                                       funcType);
            }

            if (!ProcessHandshark(SysClock::GetTimestamp())) {
                if (client_ != nullptr) client_->OnSessionExit();
                break;
            }
        }
        // Before the socket closes: from here on the AirPlay server, which asks Working()
        // before it answers onto a session, answers onto this one no more, and a later
        // SendHandshark does not register it.
        ended_.store(true, std::memory_order_release);
        ClearWorking();
        CloseSocket();
        // The SDK's worker is stopped here too, off the host's thread.
        std::atomic_store(&netcomSdk_, std::shared_ptr<QXNetcomSDK>());
        SetSetUp(SetUp::Ended);
        QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << "Session thread stop";
    }
}

void QXMediaPlaySession::TryParse(std::shared_ptr<DataBuffer> buffer) {
    if (buffer) Counters().bytesIn.fetch_add(buffer->Size(), std::memory_order_relaxed);
    const std::list<std::shared_ptr<JMMessageHeader>> messages =
        JMProtocolSdk::BufferToFrame(buffer);
    std::size_t routed = 0;
    for (const std::shared_ptr<JMMessageHeader>& message : messages) {
        // Stopped (or being destroyed) while routing this buffer: what is left of it would
        // reach functions of a session that is going away.
        if (!Working()) {
            QX_LOG("QXMediaPlaySession::TryParse", qxlog::kProgress)
                << "session of " << IP() << " is ending: " << messages.size() - routed
                << " received messages not routed";
            return;
        }
        FrameLogger::LogReceivedFrame(IP(), message);
        TryParse(message);
        ++routed;
    }
}

void QXMediaPlaySession::TryParse(const std::shared_ptr<JMMessageHeader>& message) {
    sessionThread_.Check();
    if (!message) return;
    if (appExit_) {
        QX_LOG("QXMediaPlaySession::TryParse", qxlog::kProgress) << "app exit, ignore message";
        return;
    }

    const std::int32_t type = message->type;
    if (type == JM_Message::kTypeHandsharkRsp) {
        if (auto reply = std::dynamic_pointer_cast<HandsharkRspMessage>(message)) {
            handsharkDone_.store(true, std::memory_order_release);
            QX_LOG("QXMediaPlaySession::TryParse", qxlog::kProgress)
                << "handshark success:" << reply->major << "." << reply->minor << "."
                << reply->patch << "." << reply->build;
        }
    } else if (type == JM_Message::kTypeSendResponse) {
        if (auto reply = std::dynamic_pointer_cast<SendResponseMessage>(message)) {
            QX_LOG("QXMediaPlaySession::TryParse", qxlog::kProgress)
                << "Message send ret:" << reply->sendResult;
        }
    } else if (type >= JM_Message::kTypeStream4Resolution &&
               type <= JM_Message::kTypeStream4Response) {
        if (auto service = StreamPlayService(QXFuncType::kStreamPlay4)) service->TryParse(message);
    } else if (type >= JM_Message::kTypeStream5Resolution &&
               type <= JM_Message::kTypeStream5Response) {
        if (auto service = StreamPlayService(QXFuncType::kStreamPlay5)) service->TryParse(message);
    } else if (type == JM_Message::kTypeStreamBothRequest ||
               type == JM_Message::kTypeStreamBothResponse) {
        if (auto service = std::atomic_load(&streamPlay4_)) service->TryParse(message);
        if (auto service = std::atomic_load(&streamPlay5_)) service->TryParse(message);
    } else if (type >= JM_Message::kTypeAirplayRequest && type <= JM_Message::kTypeAirplayStop) {
        AirPlay::GetInstance()->TryParse(IP(), message);
    } else if (type == JM_Message::kTypeAppExit) {
        appExit_ = true;
        if (client_ != nullptr) client_->OnSessionExit();
    } else if (type == JM_Message::kTypeNetworkInfoRequest) {
        SendNetworkInfos(message);
    } else if (type == JM_Message::kTypeCloseAllFunctions) {
        static_cast<IQXMediaPlaySession*>(this)->CloseService(QXFuncType::kAll);
    }
}

std::shared_ptr<QXMediaStreamPlayService> QXMediaPlaySession::StreamPlayService(int funcType) {
    std::shared_ptr<QXMediaStreamPlayService>& slot =
        funcType == QXFuncType::kStreamPlay4 ? streamPlay4_ : streamPlay5_;
    std::shared_ptr<QXMediaStreamPlayService> service = std::atomic_load(&slot);
    if (!service) {
        // The session's last owner may let go while this thread routes (the destructor then
        // stops the thread): a session that is no longer owned creates nothing.
        std::shared_ptr<QXMediaPlaySession> owned = weak_from_this().lock();
        if (!owned) {
            QX_LOG("QXMediaPlaySession::TryParse", qxlog::kProgress)
                << "session of " << IP() << " is going away: stream-play function " << funcType
                << " not created";
            return nullptr;
        }
        std::weak_ptr<IQXMediaPlaySession> self = owned;
        // Owned by a shared_ptr from the start, so it can hand out weak references to itself.
        service =
            std::shared_ptr<QXMediaStreamPlayService>(new QXMediaStreamPlayService(funcType, self));
        std::atomic_store(&slot, service);
    }
    return service;
}

void QXMediaPlaySession::SendProtocolFrame(const std::shared_ptr<JMMessageHeader>& message) {
    std::shared_ptr<DataBuffer> buffer = JMProtocolSdk::FrameToBuffer(message);
    // The codec has logged why a message could not be encoded; there is nothing to send.
    if (!buffer || buffer->Empty()) return;
    TrafficCounters& counters = Counters();
    counters.bytesOut.fetch_add(buffer->Size(), std::memory_order_relaxed);
    const int type = message->type;
    (type >= 0 && type < kCountedTypeCodes ? counters.framesSent[type] : counters.otherFramesSent)
        .fetch_add(1, std::memory_order_relaxed);
    SendSharedData(buffer);
    FrameLogger::LogSendedFrame(IP(), message);
}

QXSessionTraffic QXMediaPlaySession::Traffic() {
    TrafficCounters& counters = Counters();
    QXSessionTraffic traffic;
    traffic.bytesIn = counters.bytesIn.load(std::memory_order_relaxed);
    traffic.bytesOut = counters.bytesOut.load(std::memory_order_relaxed);
    if (std::uint64_t other = counters.otherFramesSent.load(std::memory_order_relaxed))
        traffic.framesSent.emplace_back(-1, other);
    for (int type = 0; type < kCountedTypeCodes; ++type) {
        if (std::uint64_t n = counters.framesSent[type].load(std::memory_order_relaxed))
            traffic.framesSent.emplace_back(type, n);
    }
    return traffic;
}

void QXMediaPlaySession::SendHandshark(const std::string& first, const std::string& second) {
    std::weak_ptr<IQXMediaPlaySession> self(shared_from_this());

    auto request = std::make_shared<HandsharkReqMessage>();
    request->serverName = first;
    request->serverVersion = second;
    request->type = JM_Message::kTypeHandsharkReq;
    SendProtocolFrame(request);
    // Registered only once the request is on its way: from now on (once the session's
    // thread runs: the server answers only running sessions) the AirPlay server may answer
    // another client of this address here, and that must not come before the handshake
    // request. A session whose thread has ended is not registered: it would
    // stand in the table for a client that is gone.
    if (ended_.load(std::memory_order_acquire)) {
        QX_LOG("QXMediaPlaySession::SendHandshark", qxlog::kProgress)
            << "session of " << IP() << " has ended; not registered for AirPlay";
    } else {
        AirPlay::GetInstance()->RegisterSession(self);
    }

    handsharkSendTime_.store(SysClock::GetTimestamp(), std::memory_order_release);
    // The loop may be waiting without a limit; it sets its wait from the new deadline.
    WakeServicingThread();
}

bool QXMediaPlaySession::ProcessHandshark(long long now) {
    if (handsharkDone_.load(std::memory_order_acquire)) return true;
    const long long sendTime = handsharkSendTime_.load(std::memory_order_acquire);
    if (sendTime == 0) return true;
    if (now > sendTime + kHandsharkLimitMilliseconds) {
        QX_LOG("QXMediaPlaySession::ProcessHandshark", qxlog::kFailure) << "hand shark timeout";
        return false;
    }
    return true;
}

unsigned long QXMediaPlaySession::WaitMilliSeconds(bool releasePending) {
    if (releasePending) return 0;
    unsigned long wait = WaitLimitMilliSeconds();
    const long long sendTime = handsharkSendTime_.load(std::memory_order_acquire);
    if (!handsharkDone_ && sendTime != 0) {
        // Overdue once the clock reads past the deadline, so the wait ends one past it.
        const long long left = sendTime + kHandsharkLimitMilliseconds - SysClock::GetTimestamp();
        const unsigned long untilDeadline = left < 0 ? 0 : static_cast<unsigned long>(left) + 1;
        if (untilDeadline < wait) wait = untilDeadline;
    }
    return wait;
}

std::list<NetworkInfo> QXMediaPlaySession::GetNetworkInfos() {
    // A session without its SDK (its thread has ended, or could not set it up) knows no
    // network. Copied from the SDK's shared picture, so the SDK's lock is held only to take
    // it.
    const std::shared_ptr<QXNetcomSDK> sdk = NetcomSdk();
    if (!sdk) return std::list<NetworkInfo>();
    return *sdk->Snapshot();
}

void QXMediaPlaySession::SendNetworkInfos(const std::shared_ptr<JMMessageHeader>& request) {
    // Through the interface, so a host's subclass that overrides it shapes the reply. A plain
    // session reads the SDK's shared picture instead of copying every record (texts,
    // gateways) of it for the three members a reply takes.
    std::shared_ptr<const std::list<NetworkInfo>> picture;
    std::list<NetworkInfo> copy;
    if (typeid(*this) == typeid(QXMediaPlaySession)) {
        if (const std::shared_ptr<QXNetcomSDK> sdk = NetcomSdk()) picture = sdk->Snapshot();
    } else {
        copy = static_cast<IQXMediaPlaySession*>(this)->GetNetworkInfos();
    }
    const std::list<NetworkInfo>& infos = picture ? *picture : copy;

    auto reply = std::make_shared<MirrorResponseMessage>();
    reply->type = JM_Message::kTypeNetworkInfoResponse;
    reply->echoId = request ? request->echoId : 0;
    reply->echoText = request ? request->echoText : std::string();
    if (infos.empty()) {
        reply->result = kNetworkInfoEmpty;
        reply->resultText = "network info empty";
    } else {
        reply->result = kNetworkInfoFound;
        reply->resultText = "get network info success";
    }
    reply->networks.reserve(infos.size());
    for (const NetworkInfo& info : infos) {
        reply->networks.push_back(JMNetworkItem{info.type, info.ip, info.name});
    }
    static_cast<IQXMediaPlaySession*>(this)->SendProtocolFrame(reply);
}

void QXMediaPlaySession::CreateClient(const std::weak_ptr<IQXFuncBase>& func, int funcType) {
    FuncClientInfo info;
    info.funcType = funcType;
    info.func = func;
    if (client_ != nullptr) client_->OnCreateClient(info);
}

void QXMediaPlaySession::ReleaseClient(const std::weak_ptr<IQXFuncBase>& func, int funcType) {
    FuncClientInfo info;
    info.funcType = funcType;
    info.func = func;
    if (client_ != nullptr) client_->OnReleaseClient(info);

    if (IsFuncMatch(funcType, QXFuncType::kStreamPlay5)) {
        if (auto service = std::atomic_load(&streamPlay5_)) service->Release();
    }
    if (IsFuncMatch(funcType, QXFuncType::kStreamPlay4)) {
        if (auto service = std::atomic_load(&streamPlay4_)) service->Release();
    }
    if (IsFuncMatch(funcType, QXFuncType::kAirPlay)) AirPlay::GetInstance()->Release(IP());
}

bool QXMediaPlaySession::IsFuncMatch(int asked, int func) {
    return asked == QXFuncType::kAll || asked == func;
}
