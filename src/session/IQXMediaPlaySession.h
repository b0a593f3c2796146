// The session as the outside AirPlay and stream-play libraries see it. They hold it as a
// std::weak_ptr and may call every operation from inside their TryParse (on the session
// thread) or from threads of their own.
//
// Header-only on purpose: the outside libraries are built separately and see this interface
// only through this header.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "netinfo/NetworkInfo.h"
#include "session/QXExport.h"

namespace JM_Message {
class JMMessageHeader;
}

class IQXFuncBase;

class QX_EXPORT IQXMediaPlaySession {
public:
    IQXMediaPlaySession() = default;
    IQXMediaPlaySession(const IQXMediaPlaySession&) = default;
    IQXMediaPlaySession& operator=(const IQXMediaPlaySession&) = default;

    virtual ~IQXMediaPlaySession() {}

    // The peer's address (dotted IPv4 text).
    virtual std::string IP() = 0;
    // Queues the release of a function type (0 = every function); the session thread carries
    // it out later. Any thread.
    virtual void CloseService(int funcType) = 0;
    // A function asks the host for a client object (IQXMediaPlayClient::OnCreateClient).
    virtual void CreateClient(const std::weak_ptr<IQXFuncBase>& func, int funcType) = 0;
    // A function's client is to be released; then the matching functions end.
    virtual void ReleaseClient(const std::weak_ptr<IQXFuncBase>& func, int funcType) = 0;
    // Encodes, sends and logs one message. Any thread.
    virtual void SendProtocolFrame(const std::shared_ptr<JM_Message::JMMessageHeader>& message) = 0;
    // The networks the display can be reached on, as the session's netcom SDK last saw them.
    virtual std::list<NetworkInfo> GetNetworkInfos() = 0;
};
