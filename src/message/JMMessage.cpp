// Construction of messages from raw frames; the member lists are in JMWireCodec.h.
#include "message/JMMessage.h"

#include <utility>

#include "message/JMWireCodec.h"
#include "session/QXLog.h"

namespace JM_Message {

JMMessageHeader::JMMessageHeader(std::shared_ptr<JMMessageFrame> frame) {
    if (!frame) return;
    JMMessageHeader decoded;
    std::string error;
    if (codec::ReadBody(decoded, frame->type, frame->body.data(), frame->body.size(),
                        /*exact=*/false, error)) {
        *this = std::move(decoded);
        return;
    }
    type = frame->type;
    QX_LOG("JMMessageHeader::JMMessageHeader", qxlog::kFailure)
        << "frame of type " << frame->type << " with a " << frame->body.size()
        << "-byte body holds no message header (" << error << ")";
}

JMSessionMessage::JMSessionMessage(std::shared_ptr<JMMessageFrame> frame) : JMMessageHeader(frame) {
    if (!frame) return;
    JMSessionMessage decoded;
    std::string error;
    if (codec::ReadBody(decoded, frame->type, frame->body.data(), frame->body.size(),
                        /*exact=*/false, error)) {
        *this = std::move(decoded);
        return;
    }
    QX_LOG("JMSessionMessage::JMSessionMessage", qxlog::kFailure)
        << "frame of type " << frame->type << " with a " << frame->body.size()
        << "-byte body holds no session message (" << error << ")";
}

}  // namespace JM_Message
