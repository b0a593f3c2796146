// A function that obtains its client object from the host through the session (the client
// hand-over): CreateClient asks the session, the session asks the host (OnCreateClient), the
// host registers its client with RegisterClient before it returns; ReleaseClient runs the
// same way back (OnReleaseClient, RegisterClient(nullptr)).
//
// Threads: RegisterClient from any thread (it takes the lock); CreateClient and ReleaseClient
// on the thread that drives the function. The client pointer is atomic, so a registration
// from another thread is seen whole; the lock only orders registrations among themselves.
// No lock is held while the session or the host is called.
//
// Header-only: the outside stream-play library derives from it and is built separately.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/Mutex.h"
#include "session/IQXFuncBase.h"
#include "session/IQXMediaPlaySession.h"
#include "session/QXExport.h"

template <class Client>
class QX_EXPORT IQXFuncService : public IQXFuncBase {
public:
    explicit IQXFuncService(const std::weak_ptr<IQXMediaPlaySession>& session = {})
        : session_(session) {}
    IQXFuncService(const IQXFuncService&) = delete;
    IQXFuncService& operator=(const IQXFuncService&) = delete;

    virtual ~IQXFuncService() { client_.store(nullptr, std::memory_order_release); }

    // Ends the function: its client is given up and its work stops; the object stays usable.
    virtual void Release() = 0;

    // The host's client for this function (null to drop it); not owned.
    virtual void RegisterClient(Client* client) {
        QX::MutexLock guard(lock_);
        client_.store(client, std::memory_order_release);
    }

protected:
    // Asks the host for a client. False at once when one is registered already; otherwise
    // true when the host registered one.
    virtual bool CreateClient(int funcType) {
        if (Registered() != nullptr) return false;
        if (std::shared_ptr<IQXMediaPlaySession> session = session_.lock()) {
            session->CreateClient(std::weak_ptr<IQXFuncBase>(shared_from_this()), funcType);
        }
        return Registered() != nullptr;
    }

    // Gives the client up. False at once when none is registered; otherwise true when the
    // host dropped it.
    virtual bool ReleaseClient(int funcType) {
        if (Registered() == nullptr) return false;
        if (std::shared_ptr<IQXMediaPlaySession> session = session_.lock()) {
            session->ReleaseClient(std::weak_ptr<IQXFuncBase>(shared_from_this()), funcType);
        }
        return Registered() == nullptr;
    }

    Client* Registered() const { return client_.load(std::memory_order_acquire); }
    const std::weak_ptr<IQXMediaPlaySession>& Session() const { return session_; }

private:
    QX::Mutex lock_;  // taken by RegisterClient
    std::atomic<Client*> client_{nullptr};
    std::weak_ptr<IQXMediaPlaySession> session_;
};
