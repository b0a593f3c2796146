#include "session/QXFrameLogger.h"

#include "message/JMMessage.h"
#include "session/QXLog.h"

using JM_Message::JMMessageHeader;

void FrameLogger::LogReceivedFrame(const std::string& ip,
                                   const std::shared_ptr<JMMessageHeader>& message) {
    if (!message) return;
    QX_LOG("FrameLogger::LogReceivedFrame", qxlog::kProgress)
        << "\nRecv "
        << "<" << ip << ">"
        << "(" << message->type << ")" << qxlog::Escaped(message->note);
}

void FrameLogger::LogSendedFrame(const std::string& ip,
                                 const std::shared_ptr<JMMessageHeader>& message) {
    if (!message) return;
    QX_LOG("FrameLogger::LogSendedFrame", qxlog::kProgress)
        << "\nSend "
        << "<" << ip << ">"
        << "(" << message->type << ")" << qxlog::Escaped(message->note);
}
