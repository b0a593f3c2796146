#include "streamplay/QXMediaStreamPlayService.h"

#include "message/JMMessage.h"
#include "message/JMMessageType.h"
#include "platform/Mutex.h"
#include "session/IQXMediaPlayClient.h"
#include "session/QXLog.h"

using JM_Message::JMMessageHeader;
using JM_Message::JMResponseMessage;

QXMediaStreamPlayService::QXMediaStreamPlayService(
    int funcType, const std::weak_ptr<IQXMediaPlaySession>& session)
    : IQXMediaStreamPlayService(session), funcType_(funcType) {
    QX_LOG("QXMediaStreamPlayService::QXMediaStreamPlayService", qxlog::kProgress)
        << "func " << funcType_;
}

QXMediaStreamPlayService::~QXMediaStreamPlayService() {
    QX_LOG("QXMediaStreamPlayService::~QXMediaStreamPlayService", qxlog::kProgress)
        << "func " << funcType_;
}

void QXMediaStreamPlayService::TryParse(const std::shared_ptr<JMMessageHeader>& message) {
    if (!message) {
        QX_LOG("QXMediaStreamPlayService::TryParse", qxlog::kProgress)
            << "func " << funcType_ << " empty message, dropped";
        return;
    }
    // Recorded before the log line, so a reader who sees the line finds the record.
    Record(CallKind::TryParse, message->type);
    QX_LOG("QXMediaStreamPlayService::TryParse", qxlog::kProgress)
        << "func " << funcType_ << " type " << message->type;

    if (!HasClient()) CreateClient(funcType_);
    IQXMediaStreamPlayClient* client = Registered();
    if (client != nullptr) client->OnStreamPlayMessage(funcType_, message);

    const std::int32_t ownRequest = funcType_ == QXFuncType::kStreamPlay4
                                        ? JM_Message::kTypeStream4Request
                                        : JM_Message::kTypeStream5Request;
    if (message->type == ownRequest) Answer(message, client != nullptr);
}

void QXMediaStreamPlayService::Release() {
    Record(CallKind::Release, 0);
    QX_LOG("QXMediaStreamPlayService::Release", qxlog::kProgress) << "func " << funcType_;
    if (releasing_.exchange(true)) return;
    if (HasClient() && !ReleaseClient(funcType_)) {
        QX_LOG("QXMediaStreamPlayService::Release", qxlog::kProgress)
            << "func " << funcType_ << " host kept its client";
    }
    releasing_.store(false);
}

std::vector<QXMediaStreamPlayService::Call> QXMediaStreamPlayService::Calls() const {
    QX::MutexLock guard(recordMutex_);
    return std::vector<Call>(calls_.begin(), calls_.end());
}

void QXMediaStreamPlayService::Record(CallKind kind, std::int32_t type) {
    QX::MutexLock guard(recordMutex_);
    calls_.push_back(Call{kind, type});
    if (calls_.size() > kCallRecordLimit) calls_.pop_front();
}

void QXMediaStreamPlayService::Answer(const std::shared_ptr<JMMessageHeader>& request, bool ready) {
    std::shared_ptr<IQXMediaPlaySession> session = Session().lock();
    if (!session) return;
    auto reply = std::make_shared<JMResponseMessage>();
    reply->type = request->type + 1;  // 803 -> 804, 813 -> 814
    reply->echoId = request->echoId;
    reply->echoText = request->echoText;
    reply->result = ready ? 1 : -1;
    reply->resultText = ready ? "stream play ready" : "no stream play client";
    session->SendProtocolFrame(reply);
}
