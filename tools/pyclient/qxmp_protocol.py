"""Wire format of the QXMediaPlayService client protocol (docs/protocol.md).

Standard library only. Written from the protocol document: framing (section 3), bodies
(section 4), the registry and the class encodings (section 5), the network item
(section 6), the malformed-input rules (section 7) and the reading recipe (section 8).

Texts are kept as ``str``. Bytes that are not valid UTF-8 are decoded with
``surrogateescape`` so that a decoded message encodes back to exactly the same bytes;
use :func:`display_text` to show such a text.
"""

import struct

MARKER = b"JMSG"
HEADER_SIZE = 12
MAX_FRAME = 1024 * 1024                      # including the 12-byte frame header
MAX_BODY = MAX_FRAME - HEADER_SIZE           # 1 048 564
NETWORK_ITEM_MIN = 12                        # int32 + two empty texts

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1
UINT32_MAX = 2 ** 32 - 1

# Member kinds.
INT32 = "int32"
TEXT = "text"
NETWORKS = "network list"

NETWORK_WIRED = 0
NETWORK_WIRELESS = 1
NETWORK_BOARD = -1


class ProtocolError(Exception):
    """Base of the errors of this module."""


class StreamBroken(ProtocolError):
    """The byte stream is not (or no longer) frames: the connection must be closed."""


class FrameTooLarge(ProtocolError):
    """A frame to send would be larger than the frame limit: it is not sent."""


class DecodeError(ProtocolError):
    """A delimited frame whose body does not decode: only that frame is dropped."""

    def __init__(self, code, class_name, body_length, member, reason):
        self.code = code
        self.class_name = class_name
        self.body_length = body_length
        self.member = member
        self.reason = reason
        super().__init__(
            "dropped a frame of type %d (%s) with a %d-byte body: %s: %s"
            % (code, class_name, body_length, member, reason))


def display_text(text):
    """A text for showing: bad UTF-8 sequences replaced, as the document advises."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _text_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    raise TypeError("a text must be str or bytes, not %s" % type(value).__name__)


def _check_int32(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s: an int32 must be an int, not %s" % (name, type(value).__name__))
    if not INT32_MIN <= value <= INT32_MAX:
        raise ValueError("%s: %d is outside the int32 range" % (name, value))


class NetworkItem:
    """One entry of a network list (section 6): type, ip, name."""

    __slots__ = ("type", "ip", "name")

    def __init__(self, type=0, ip="", name=""):
        self.type = type
        self.ip = ip
        self.name = name

    def __eq__(self, other):
        return (isinstance(other, NetworkItem)
                and (self.type, self.ip, self.name) == (other.type, other.ip, other.name))

    def __repr__(self):
        return "NetworkItem(type=%r, ip=%r, name=%r)" % (self.type, self.ip, self.name)

    def kind(self):
        return {NETWORK_WIRED: "wired", NETWORK_WIRELESS: "wireless",
                NETWORK_BOARD: "board"}.get(self.type, "unknown")


# ---------------------------------------------------------------------------
# Encoding primitives

def _put_int32(out, name, value):
    _check_int32(name, value)
    out += struct.pack(">i", value)


def _put_text(out, name, value):
    data = _text_bytes(value)
    if len(data) > UINT32_MAX:
        raise ValueError("%s: text too long" % name)
    out += struct.pack(">I", len(data))
    out += data


def _put_networks(out, name, items):
    items = list(items)
    out += struct.pack(">I", len(items))
    for i, item in enumerate(items):
        if not isinstance(item, NetworkItem):
            item = NetworkItem(*item)
        _put_int32(out, "%s[%d].type" % (name, i), item.type)
        _put_text(out, "%s[%d].ip" % (name, i), item.ip)
        _put_text(out, "%s[%d].name" % (name, i), item.name)


# ---------------------------------------------------------------------------
# Decoding primitives: every length and count is checked against what is left
# before anything is read or allocated.

class _BodyError(Exception):
    def __init__(self, member, reason):
        super().__init__(reason)
        self.member = member
        self.reason = reason


class _Reader:
    def __init__(self, body):
        self.body = body
        self.pos = 0

    def left(self):
        return len(self.body) - self.pos

    def _fixed(self, member, n):
        if self.left() < n:
            raise _BodyError(member, "needs %d bytes, %d left" % (n, self.left()))
        chunk = self.body[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def int32(self, member):
        return struct.unpack(">i", self._fixed(member, 4))[0]

    def uint32(self, member):
        return struct.unpack(">I", self._fixed(member, 4))[0]

    def text(self, member):
        n = self.uint32(member)
        if n > self.left():
            raise _BodyError(member, "its length %d exceeds the %d bytes left" % (n, self.left()))
        data = self.body[self.pos:self.pos + n]
        self.pos += n
        return bytes(data).decode("utf-8", "surrogateescape")

    def networks(self, member):
        count = self.uint32(member)
        # Each item is at least 12 bytes: a count that cannot fit is refused
        # before any item is read.
        if count > self.left() // NETWORK_ITEM_MIN:
            raise _BodyError(member, "its count %d needs at least %d bytes, %d left"
                             % (count, count * NETWORK_ITEM_MIN, self.left()))
        items = []
        for i in range(count):
            t = self.int32("%s[%d].type" % (member, i))
            ip = self.text("%s[%d].ip" % (member, i))
            name = self.text("%s[%d].name" % (member, i))
            items.append(NetworkItem(t, ip, name))
        return items


_DEFAULTS = {INT32: lambda: 0, TEXT: lambda: "", NETWORKS: list}
_PUT = {INT32: _put_int32, TEXT: _put_text, NETWORKS: _put_networks}
_GET = {INT32: _Reader.int32, TEXT: _Reader.text, NETWORKS: _Reader.networks}


# ---------------------------------------------------------------------------
# Message classes (section 5.2). MEMBERS holds every member in wire order,
# base-class members first; OWN the members a class adds to its base.

class JMMessageHeader:
    OWN = (("echoId", INT32), ("type", INT32), ("note", TEXT), ("echoText", TEXT))
    MEMBERS = OWN

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.MEMBERS = cls.__mro__[1].MEMBERS + cls.OWN

    def __init__(self, **values):
        names = {name for name, _ in self.MEMBERS}
        for key in values:
            if key not in names:
                raise TypeError("%s has no member %r" % (type(self).__name__, key))
        for name, kind in self.MEMBERS:
            setattr(self, name, values[name] if name in values else _DEFAULTS[kind]())

    @classmethod
    def member_kind(cls, name):
        for member, kind in cls.MEMBERS:
            if member == name:
                return kind
        raise KeyError(name)

    def values(self):
        return [(name, getattr(self, name)) for name, _ in self.MEMBERS]

    def encode_body(self):
        out = bytearray()
        for name, kind in self.MEMBERS:
            _PUT[kind](out, name, getattr(self, name))
        return bytes(out)

    def __eq__(self, other):
        return type(self) is type(other) and self.values() == other.values()

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__,
                           ", ".join("%s=%r" % kv for kv in self.values()))


class JMResponseMessage(JMMessageHeader):
    OWN = (("result", INT32), ("resultText", TEXT))


class MirrorResponseMessage(JMResponseMessage):
    OWN = (("reserved1", INT32), ("reserved2", INT32), ("networks", NETWORKS))


class AirplayResponseMessage(JMResponseMessage):
    OWN = (("port", INT32), ("networks", NETWORKS), ("deviceName", TEXT),
           ("deviceId", TEXT), ("model", TEXT), ("features", TEXT))


class AirplayStatusMessage(JMMessageHeader):
    OWN = (("status", INT32), ("detail", TEXT))


class JMSessionMessage(JMMessageHeader):
    # The text comes before the int32 here.
    OWN = (("sessionText", TEXT), ("sessionValue", INT32))


class HandsharkReqMessage(JMMessageHeader):
    OWN = (("serverName", TEXT), ("serverVersion", TEXT))


class HandsharkRspMessage(JMMessageHeader):
    OWN = (("major", INT32), ("minor", INT32), ("patch", INT32), ("build", INT32),
           ("clientName", TEXT))


class ScreenReslutionMessage(JMMessageHeader):
    OWN = (("width", INT32), ("height", INT32))


class ScreenOrientationMessage(ScreenReslutionMessage):
    OWN = (("orientation", INT32),)


class SendResponseMessage(JMMessageHeader):
    OWN = (("sendResult", INT32),)


# Type codes (section 5.1).
HANDSHAKE_REQUEST = 1
HANDSHAKE_REPLY = 3
SEND_RESPONSE = 20
APP_EXIT = 841
NETINFO_REQUEST = 851
NETINFO_REPLY = 852
CLOSE_ALL = 853

REGISTRY = {
    1: HandsharkReqMessage,
    3: HandsharkRspMessage,
    20: SendResponseMessage,
    801: ScreenReslutionMessage,
    802: ScreenOrientationMessage,
    803: JMSessionMessage,
    804: JMResponseMessage,
    811: ScreenReslutionMessage,
    812: ScreenOrientationMessage,
    813: JMSessionMessage,
    814: JMResponseMessage,
    821: JMSessionMessage,
    822: JMResponseMessage,
    831: JMSessionMessage,
    832: AirplayResponseMessage,
    833: AirplayStatusMessage,
    834: JMSessionMessage,
    841: JMSessionMessage,
    851: JMSessionMessage,
    852: MirrorResponseMessage,
    853: JMSessionMessage,
}

CLASSES = (JMMessageHeader, JMResponseMessage, MirrorResponseMessage,
           AirplayResponseMessage, AirplayStatusMessage, JMSessionMessage,
           HandsharkReqMessage, HandsharkRspMessage, ScreenReslutionMessage,
           ScreenOrientationMessage, SendResponseMessage)


def class_for(code):
    """The class a frame of this type code decodes as (JMMessageHeader if unregistered)."""
    return REGISTRY.get(code, JMMessageHeader)


def create_message(code, **values):
    """A message of the class the registry names for the code, its type set to the code."""
    _check_int32("type code", code)
    return class_for(code)(type=code, **values)


# ---------------------------------------------------------------------------
# Frames

def encode_raw_frame(code, body):
    """A frame header and the body as given, without any check of the body."""
    return MARKER + struct.pack(">iI", code, len(body)) + bytes(body)


def encode_frame(message):
    """The frame of a message: its type member is the frame's type code.

    The body is that of the class the registry names for the code; a message of any
    other class is refused rather than sent with members missing.
    """
    code = message.type
    _check_int32("type", code)
    expected = class_for(code)
    if type(message) is not expected:
        raise TypeError("type code %d is sent as %s, not %s"
                        % (code, expected.__name__, type(message).__name__))
    body = message.encode_body()
    if len(body) > MAX_BODY:
        raise FrameTooLarge("a frame of type %d would have a %d-byte body, over the limit of %d"
                            % (code, len(body), MAX_BODY))
    return encode_raw_frame(code, body)


def decode_body(code, body):
    """Decode a delimited frame's body as the class of its type code.

    Raises DecodeError when the body breaks a rule of section 4; the caller drops that
    frame only.
    """
    cls = class_for(code)
    reader = _Reader(memoryview(body))
    values = {}
    try:
        for name, kind in cls.MEMBERS:
            values[name] = _GET[kind](reader, name)
            if name == "type" and values[name] != code:
                raise _BodyError("type", "%d is not the frame's type code %d"
                                 % (values[name], code))
        if code in REGISTRY and reader.left():
            raise _BodyError(cls.MEMBERS[-1][0],
                             "%d bytes follow the last member" % reader.left())
    except _BodyError as e:
        raise DecodeError(code, cls.__name__, len(body), e.member, e.reason) from None
    # Unregistered codes: whatever follows the four header members is skipped.
    return cls(**values)


class Frame:
    """A delimited frame: its type code and body bytes."""

    __slots__ = ("code", "body")

    def __init__(self, code, body):
        self.code = code
        self.body = body

    def decode(self):
        return decode_body(self.code, self.body)

    def __repr__(self):
        return "Frame(code=%d, %d-byte body)" % (self.code, len(self.body))


class FrameReader:
    """Reassembles frames from a byte stream (section 8).

    ``feed`` returns the frames completed by the bytes given. When the stream turns out
    to be broken, the frames complete before that point are still returned, ``broken``
    is set to the StreamBroken error, and every later ``feed`` raises it.
    """

    def __init__(self):
        self._buffer = bytearray()
        self.broken = None

    def pending(self):
        """Bytes kept for an incomplete frame."""
        return len(self._buffer)

    def feed(self, data):
        if self.broken is not None:
            raise self.broken
        self._buffer += data
        frames = []
        buf = self._buffer
        while True:
            head = bytes(buf[:4])
            if head != MARKER[:len(head)]:
                self.broken = StreamBroken("bad frame marker %s" % head.hex(" "))
                break
            if len(buf) < HEADER_SIZE:
                break
            code, length = struct.unpack_from(">iI", buf, 4)
            if length > MAX_BODY:
                self.broken = StreamBroken(
                    "a frame of type %d announces a %d-byte body, over the limit of %d"
                    % (code, length, MAX_BODY))
                break
            if len(buf) < HEADER_SIZE + length:
                break
            frames.append(Frame(code, bytes(buf[HEADER_SIZE:HEADER_SIZE + length])))
            del buf[:HEADER_SIZE + length]
        if self.broken is not None:
            self._buffer = bytearray()
        return frames
