// The copy constructors and copy assignments of the protocol message classes, which the
// library exports besides its own classes. They are the implicit inline members of
// message/JMMessage.h; the instantiations below make this file call each of them, and since
// it is built without inlining (src/CMakeLists.txt) each is emitted here out of line: the
// header's own definition, not a second one. On Windows the build lists what was emitted
// for export (cmake/QXMessageCopyExports.cmake reads the class names from this file and the
// symbols from its object); on Linux the message classes have default visibility.
#include "message/JMMessage.h"

namespace QXMessageCopies {

template <class Message>
using Assignment = Message& (Message::*)(const Message&);

// Without inlining the copy is a call of the constructor's own code; the assignment's address
// leaves the function, so the compiler keeps that code whole rather than a clone of it.
template <class Message>
Assignment<Message> CopyConstructAndAssign(const Message& from, Message& to) {
    Message copy(from);
    to = copy;
    return &Message::operator=;
}

// One line per class, as QX_MESSAGE_COPIES(Class): the export step reads them.
#define QX_MESSAGE_COPIES(Class)                                                      \
    template Assignment<JM_Message::Class> CopyConstructAndAssign<JM_Message::Class>( \
        const JM_Message::Class&, JM_Message::Class&);

QX_MESSAGE_COPIES(JMMessageHeader)
QX_MESSAGE_COPIES(JMResponseMessage)
QX_MESSAGE_COPIES(MirrorResponseMessage)
QX_MESSAGE_COPIES(AirplayResponseMessage)
QX_MESSAGE_COPIES(AirplayStatusMessage)
QX_MESSAGE_COPIES(JMSessionMessage)
QX_MESSAGE_COPIES(HandsharkReqMessage)
QX_MESSAGE_COPIES(HandsharkRspMessage)
QX_MESSAGE_COPIES(ScreenReslutionMessage)
QX_MESSAGE_COPIES(ScreenOrientationMessage)
QX_MESSAGE_COPIES(SendResponseMessage)

#undef QX_MESSAGE_COPIES

}  // namespace QXMessageCopies
