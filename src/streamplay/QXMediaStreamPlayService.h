// The stream-play service of one session's function type 4 or 5. The session creates it on
// the first message of its type range and hands it every later one; the object lives as long
// as the session.
//
// Behaviour:
//   - The function starts on the first message it gets while it has no client: the service
//     asks the host for one (CreateClient, the host's OnCreateClient). Every message is then
//     passed to the host's client (IQXMediaStreamPlayClient::OnStreamPlayMessage).
//   - A request of its own function (803 for type 4, 813 for type 5) is answered with
//     804 / 814, a JMResponseMessage copying the request's echo members: result 1
//     "stream play ready" when the host gave a client, -1 "no stream play client" otherwise.
//     Nothing else is answered (821 and 822 are for both functions at once: no answer).
//   - Release() ends the function: the client is given up (ReleaseClient, the host's
//     OnReleaseClient); the next message starts it again.
//
// Threads: TryParse on the session thread; Release on the session thread or on the thread of
// whoever calls the session's ReleaseClient. The record's lock is never held while the
// session or the host is called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Mutex.h"
#include "session/IQXMediaStreamPlayService.h"

class QXMediaStreamPlayService : public IQXMediaStreamPlayService {
public:
    QXMediaStreamPlayService(int funcType, const std::weak_ptr<IQXMediaPlaySession>& session);
    ~QXMediaStreamPlayService() override;

    void TryParse(const std::shared_ptr<JM_Message::JMMessageHeader>& message) override;
    void Release() override;

    int FuncType() const { return funcType_; }
    bool HasClient() const { return Registered() != nullptr; }

    // What reached the service, oldest first, the last kCallRecordLimit calls (for tests and
    // diagnostics).
    static constexpr std::size_t kCallRecordLimit = 1024;
    enum class CallKind { TryParse, Release };
    struct Call {
        CallKind kind;
        std::int32_t type = 0;  // message type code for TryParse, otherwise 0
    };
    std::vector<Call> Calls() const;

private:
    void Record(CallKind kind, std::int32_t type);
    void Answer(const std::shared_ptr<JM_Message::JMMessageHeader>& request, bool ready);

    const int funcType_;
    // Set while Release gives the client up: the session's ReleaseClient comes back into
    // Release for this same function, and that nested call must not start another round.
    std::atomic<bool> releasing_{false};
    mutable QX::Mutex recordMutex_;
    std::deque<Call> calls_ QX_GUARDED_BY(recordMutex_);
};
