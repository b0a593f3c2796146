// The exported base of the outside stream-play library's service (function types 4 and 5).
// The session creates one per stream-play function type on first use and hands it every
// message of that function (TryParse) on the session thread; Release may also come from
// other threads (the session's ReleaseClient).
// Header-only: the outside stream-play library derives from it and is built separately.
#pragma once

#include <memory>

#include "session/IQXFuncService.h"
#include "session/IQXMediaStreamPlayClient.h"
#include "session/QXExport.h"

namespace JM_Message {
class JMMessageHeader;
}

class QX_EXPORT IQXMediaStreamPlayService : public IQXFuncService<IQXMediaStreamPlayClient> {
public:
    explicit IQXMediaStreamPlayService(const std::weak_ptr<IQXMediaPlaySession>& session = {})
        : IQXFuncService<IQXMediaStreamPlayClient>(session) {}

    // Handles one message of the function.
    virtual void TryParse(const std::shared_ptr<JM_Message::JMMessageHeader>& message) = 0;
};
