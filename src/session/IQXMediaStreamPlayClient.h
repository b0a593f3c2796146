// The host's client object for one stream-play function (function type 4 or 5). The host
// creates it inside IQXMediaPlayClient::OnCreateClient and registers it with the function
// (IQXFuncService::RegisterClient); the function does not own it.
//
// Threads: called on the thread that hands the function its messages (the session thread).
#pragma once

#include <memory>

#include "session/QXExport.h"

namespace JM_Message {
class JMMessageHeader;
}

class QX_VISIBLE IQXMediaStreamPlayClient {
public:
    virtual ~IQXMediaStreamPlayClient() {}

    // One message of the function's type range (801-804 for 4, 811-814 for 5, and 821-822
    // for both), as the mobile client sent it.
    virtual void OnStreamPlayMessage(
        int funcType, const std::shared_ptr<JM_Message::JMMessageHeader>& message) = 0;
};
