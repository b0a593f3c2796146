#include "session/QXMediaPlaySession.h"

#include <new>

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

constexpr int kFuncAll = 0;
constexpr int kFuncAirPlay = 3;
constexpr int kFuncStreamPlay4 = 4;
constexpr int kFuncStreamPlay5 = 5;

constexpr std::int32_t kNetworkInfoFound = 1;
constexpr std::int32_t kNetworkInfoEmpty = -100;

using AirPlay = QX::Singleton<QXMediaAirPlayServer>;

}  // namespace

QXMediaPlaySession::QXMediaPlaySession(IQXMediaPlayClient* client, unsigned int& socket,
                                       sockaddr& addr)
    : Thread("session"), TcpConnection(socket, addr, kNoOutputLimit), client_(client) {
    // The connection owns the socket by now, so running out of memory here must not leave
    // the constructor (the caller could not tell whether to close the socket): Start
    // reports it and refuses the session.
    try {
        netcomSdk_.reset(new QXNetcomSDK(true));
    } catch (const std::bad_alloc&) {
        netcomSdk_.reset();
    }
}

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
    const std::string sdkFailure = netcomSdk_ ? netcomSdk_->StartFailure() : "out of memory";
    if (!sdkFailure.empty()) {
        why = "its netcom SDK worker did not start: " + sdkFailure;
    } else if (!HasWakeEvent()) {
        why = "its connection has no wake-up event";
    } else if (!Thread::Start()) {
        why = "its thread cannot be created: " + StartError();
    } else {
        return true;
    }
    QX_LOG("QXMediaPlaySession::Start", qxlog::kFailure)
        << "session of " << IP() << " cannot start: " << why;
    return false;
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
            if (pending == funcType || (pending == kFuncAll && funcType >= 0)) return;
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
    QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << "Session thread start";
    SetThreadPriority(GetHandle(), THREAD_PRIORITY_ABOVE_NORMAL);
    {
        FdSet set;
        bool releasePending = false;
        while (Working()) {
            set.Reset();
            BuildFdSet(set);
            if (set.SelectMilliSeconds(WaitMilliSeconds(releasePending)) < 0)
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
        CloseSocket();
        // Nothing may be answered onto the closed connection, and the session's AirPlay
        // state ends with it.
        if (handsharkSendTime_.load(std::memory_order_acquire) != 0)
            AirPlay::GetInstance()->UnregisterSession(weak_from_this());
        QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << "Session thread stop";
    }
}

void QXMediaPlaySession::TryParse(std::shared_ptr<DataBuffer> buffer) {
    for (const std::shared_ptr<JMMessageHeader>& message : JMProtocolSdk::BufferToFrame(buffer)) {
        FrameLogger::LogReceivedFrame(IP(), message);
        TryParse(message);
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
        StreamPlayService(kFuncStreamPlay4)->TryParse(message);
    } else if (type >= JM_Message::kTypeStream5Resolution &&
               type <= JM_Message::kTypeStream5Response) {
        StreamPlayService(kFuncStreamPlay5)->TryParse(message);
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
        static_cast<IQXMediaPlaySession*>(this)->CloseService(kFuncAll);
    }
}

std::shared_ptr<QXMediaStreamPlayService> QXMediaPlaySession::StreamPlayService(int funcType) {
    std::shared_ptr<QXMediaStreamPlayService>& slot =
        funcType == kFuncStreamPlay4 ? streamPlay4_ : streamPlay5_;
    std::shared_ptr<QXMediaStreamPlayService> service = std::atomic_load(&slot);
    if (!service) {
        std::weak_ptr<IQXMediaPlaySession> self = shared_from_this();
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
    SendSharedData(buffer);
    FrameLogger::LogSendedFrame(IP(), message);
}

void QXMediaPlaySession::SendHandshark(const std::string& first, const std::string& second) {
    std::weak_ptr<IQXMediaPlaySession> self(shared_from_this());

    auto request = std::make_shared<HandsharkReqMessage>();
    request->serverName = first;
    request->serverVersion = second;
    request->type = JM_Message::kTypeHandsharkReq;
    SendProtocolFrame(request);
    // Registered only once the request is on its way: from now on the AirPlay server may
    // answer another client of this address here, and that must not come before the
    // handshake request.
    AirPlay::GetInstance()->RegisterSession(self);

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
    return netcomSdk_->GetNetworkInfos();
}

void QXMediaPlaySession::SendNetworkInfos(const std::shared_ptr<JMMessageHeader>& request) {
    // The SDK's shared picture, the list GetNetworkInfos would copy: a request costs no copy
    // of every record (texts, gateways) it only reads three members of.
    const std::shared_ptr<const std::list<NetworkInfo>> picture = netcomSdk_->Snapshot();
    const std::list<NetworkInfo>& infos = *picture;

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

    if (IsFuncMatch(funcType, kFuncStreamPlay5)) {
        if (auto service = std::atomic_load(&streamPlay5_)) service->Release();
    }
    if (IsFuncMatch(funcType, kFuncStreamPlay4)) {
        if (auto service = std::atomic_load(&streamPlay4_)) service->Release();
    }
    if (IsFuncMatch(funcType, kFuncAirPlay)) AirPlay::GetInstance()->Release(IP());
}

bool QXMediaPlaySession::IsFuncMatch(int asked, int func) {
    return asked == kFuncAll || asked == func;
}
