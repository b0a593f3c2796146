// The host's callback interface, implemented by the host process (one object per session,
// given to the session's constructor and not owned by it). The library never destroys it.
//
// Threads: OnSessionExit and OnSessionDisconnected come from the session thread.
// OnCreateClient and OnReleaseClient come from whichever thread the function service calls
// on: the session thread for releases queued with CloseService and for the stream-play
// services' hand-over, possibly other threads for the outside libraries' own calls.
// A callback must not stop or destroy its own session (the session thread is still inside
// it); hand that to another thread.
#pragma once

#include <cstdint>
#include <memory>

#include "session/QXExport.h"

class IQXFuncBase;

// The values of a function type (FuncClientInfo::funcType and the funcType arguments).
namespace QXFuncType {
constexpr std::int32_t kAll = 0;  // every function
constexpr std::int32_t kAirPlay = 3;
constexpr std::int32_t kStreamPlay4 = 4;
constexpr std::int32_t kStreamPlay5 = 5;
}  // namespace QXFuncType

// Built on the stack for each OnCreateClient / OnReleaseClient call.
struct FuncClientInfo {
    std::int32_t funcType = QXFuncType::kAll;  // a QXFuncType value
    std::weak_ptr<IQXFuncBase> func;           // the function object; empty when none is named
    std::weak_ptr<void> reserved;              // never filled by the library
};

class QX_VISIBLE IQXMediaPlayClient {
public:
    virtual ~IQXMediaPlayClient() {}

    // The session is to end: the client app announced its exit, or the handshake timed out.
    virtual void OnSessionExit() = 0;
    // The connection is lost; the session thread is ending.
    virtual void OnSessionDisconnected() = 0;
    // A function asks for a client. For a stream-play function the host registers its new
    // client with IQXFuncService::RegisterClient before returning.
    virtual void OnCreateClient(const FuncClientInfo& info) = 0;
    // A function's client is to be released: the host registers null with the function (when
    // `info.func` names one, or with each of its functions matching `info.funcType`, where 0
    // matches all) and lets the client go.
    virtual void OnReleaseClient(const FuncClientInfo& info) = 0;
};
