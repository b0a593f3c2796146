#!/usr/bin/env python3
"""Self-tests of the Python codec and an interop test against a real qxmp-host.

    test_interop.py [--host PATH/TO/qxmp-host] [--source-dir REPO] [unittest options]

The host may also be given by the environment variable QXMP_HOST; without one the interop
tests are skipped. The codec tests read the worked examples from docs/protocol.md.
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import qxmp_protocol as qp  # noqa: E402
from pyclient import Closed, Connection, Timeout, handshake_reply  # noqa: E402

HOST_BINARY = os.environ.get("QXMP_HOST")
SOURCE_DIR = os.environ.get("QX_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))


def load_goldens(path):
    """{name: bytes} from the `<!-- golden: NAME -->` hex dumps of the protocol document."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    goldens = {}
    for m in re.finditer(r"<!-- golden: ([\w-]+) -->\s*```text\n(.*?)```", text, re.S):
        data = bytearray()
        for line in m.group(2).splitlines():
            data += bytes.fromhex(line.split("|")[0])
        goldens[m.group(1)] = bytes(data)
    return goldens


def header_body(code, echo_id=0, note=b"", echo_text=b""):
    return (struct.pack(">ii", echo_id, code) + struct.pack(">I", len(note)) + note
            + struct.pack(">I", len(echo_text)) + echo_text)


def netinfo_body(echo_id, body_type=851, session_text=b"", extra=b""):
    return (header_body(body_type, echo_id) + struct.pack(">I", len(session_text))
            + session_text + struct.pack(">i", 0) + extra)


# ---------------------------------------------------------------------------
# Codec

class GoldenTests(unittest.TestCase):
    """The worked examples of section 9, read from the document itself."""

    @classmethod
    def setUpClass(cls):
        cls.goldens = load_goldens(os.path.join(SOURCE_DIR, "docs", "protocol.md"))

    def expected(self):
        eth = qp.NetworkItem(qp.NETWORK_WIRED, "192.168.1.20", "Ethernet")
        return {
            "handshake-request": qp.create_message(
                1, serverName="QXMediaPlayService", serverVersion="1.0"),
            "handshake-reply": handshake_reply((2, 1, 0, 7), "pyclient"),
            "netinfo-request": qp.create_message(851, echoId=7, echoText="abc"),
            "netinfo-reply": qp.create_message(
                852, echoId=7, echoText="abc", result=1,
                resultText="get network info success", networks=[eth]),
            "netinfo-reply-empty": qp.create_message(
                852, echoId=7, echoText="abc", result=-100, resultText="network info empty"),
        }

    def test_every_example_encodes_and_decodes_exactly(self):
        expected = self.expected()
        self.assertEqual(sorted(self.goldens), sorted(expected),
                         "the document's worked examples changed")
        sizes = {"handshake-request": 57, "handshake-reply": 56, "netinfo-request": 39,
                 "netinfo-reply": 107, "netinfo-reply-empty": 69}
        for name, message in expected.items():
            with self.subTest(name):
                golden = self.goldens[name]
                self.assertEqual(len(golden), sizes[name])
                self.assertEqual(qp.encode_frame(message).hex(" "), golden.hex(" "))
                frames = qp.FrameReader().feed(golden)
                self.assertEqual(len(frames), 1)
                self.assertEqual(frames[0].decode(), message)


class CodecTests(unittest.TestCase):

    def sample(self, cls, code):
        """A message of cls with every member set to a value that is not its default."""
        values = {}
        for i, (name, kind) in enumerate(cls.MEMBERS):
            if name == "type":
                continue
            if kind == qp.INT32:
                values[name] = -i - 2 if i % 2 else 100000 + i
            elif kind == qp.TEXT:
                values[name] = "%s-é-%d" % (name, i)
            else:
                values[name] = [qp.NetworkItem(-1, "192.168.1.50", "BoardNet"),
                                qp.NetworkItem(1, "10.0.0.23", "")]
        return qp.create_message(code, **values)

    def test_every_registered_code_round_trips_with_its_members_in_order(self):
        members = {
            qp.JMSessionMessage: ["sessionText", "sessionValue"],
            qp.ScreenOrientationMessage: ["width", "height", "orientation"],
            qp.AirplayResponseMessage: ["result", "resultText", "port", "networks",
                                        "deviceName", "deviceId", "model", "features"],
            qp.HandsharkRspMessage: ["major", "minor", "patch", "build", "clientName"],
        }
        for code, cls in qp.REGISTRY.items():
            with self.subTest(code=code):
                names = [n for n, _ in cls.MEMBERS]
                self.assertEqual(names[:4], ["echoId", "type", "note", "echoText"])
                if cls in members:
                    self.assertEqual(names[4:], members[cls])
                message = self.sample(cls, code)
                frame = qp.encode_frame(message)
                self.assertEqual(frame[:4], b"JMSG")
                self.assertEqual(struct.unpack(">iI", frame[4:12]), (code, len(frame) - 12))
                self.assertEqual(struct.unpack(">i", frame[16:20])[0], code)
                decoded = qp.FrameReader().feed(frame)[0].decode()
                self.assertEqual(decoded, message)
                self.assertEqual(decoded.encode_body(), frame[12:])

    def test_session_message_puts_the_text_before_the_int(self):
        body = qp.create_message(851, sessionText="x", sessionValue=5).encode_body()
        self.assertEqual(body[16:], bytes.fromhex("00000001 78 00000005"))

    def test_texts_are_byte_counted_and_carried_unchanged(self):
        body = qp.create_message(20, note="é").encode_body()
        self.assertEqual(body[8:14], bytes.fromhex("00000002 c3a9"))
        raw = header_body(900, note=b"\xff\xfe ok")
        decoded = qp.decode_body(900, raw)
        self.assertEqual(qp.display_text(decoded.note), "\ufffd\ufffd ok")
        self.assertEqual(decoded.encode_body(), raw)

    def test_bodies_that_break_a_rule_are_refused_naming_the_member(self):
        cases = [
            # (name, code, body, member)
            ("body of 10 bytes", 851, header_body(851)[:10], "note"),
            ("text length past the end", 851,
             header_body(851) + bytes.fromhex("00000009 616263"), "sessionText"),
            ("byte after the last member", 851, netinfo_body(1, extra=b"\0"), "sessionValue"),
            ("body type not the header's", 851, netinfo_body(1, body_type=852), "type"),
            ("network count past the end", 852,
             header_body(852) + bytes.fromhex("00000001 00000000 00000000 00000000 00000002"),
             "networks"),
            ("network item cut short", 852,
             header_body(852) + bytes.fromhex("00000001 00000000 00000000 00000000 00000001")
             + bytes.fromhex("00000000 00000009 31323334"), "networks[0].ip"),
            ("unregistered code shorter than the header", 900, header_body(900)[:12],
             "echoText"),
            ("unregistered code, body type not the header's", 900, header_body(901), "type"),
        ]
        for name, code, body, member in cases:
            with self.subTest(name):
                with self.assertRaises(qp.DecodeError) as cm:
                    qp.decode_body(code, body)
                self.assertEqual(cm.exception.member, member)
                self.assertEqual(cm.exception.class_name, qp.class_for(code).__name__)
                self.assertIn("dropped a frame of type %d" % code, str(cm.exception))

    def test_the_documents_dropped_frame_message(self):
        # A 40-byte 852 body whose resultText announces 9 bytes with 3 left.
        body = (header_body(852, note=b"hello", echo_text=b"12345678")
                + struct.pack(">iI", 1, 9) + b"abc")
        self.assertEqual(len(body), 40)
        with self.assertRaises(qp.DecodeError) as cm:
            qp.decode_body(852, body)
        self.assertEqual(str(cm.exception),
                         "dropped a frame of type 852 (MirrorResponseMessage) with a 40-byte "
                         "body: resultText: its length 9 exceeds the 3 bytes left")

    def test_unregistered_codes_decode_as_the_header_and_skip_the_rest(self):
        for code in (0, -5, 2, 805, 900, 2 ** 31 - 1):
            with self.subTest(code=code):
                message = qp.decode_body(code, header_body(code, 3, b"n") + b"anything")
                self.assertIs(type(message), qp.JMMessageHeader)
                self.assertEqual((message.echoId, message.type, message.note), (3, code, "n"))

    def test_huge_counts_are_refused_before_anything_is_read(self):
        body = header_body(852) + struct.pack(">iIii", 0, 0, 0, 0) + b"\xff\xff\xff\xff"
        with self.assertRaises(qp.DecodeError) as cm:
            qp.decode_body(852, body)
        self.assertEqual(cm.exception.member, "networks")

    def test_frame_limit_when_sending(self):
        fill = qp.MAX_BODY - len(netinfo_body(0))
        at_limit = qp.encode_frame(qp.create_message(851, sessionText="x" * fill))
        self.assertEqual(len(at_limit), qp.MAX_FRAME)
        with self.assertRaises(qp.FrameTooLarge):
            qp.encode_frame(qp.create_message(851, sessionText="x" * (fill + 1)))

    def test_values_outside_the_types_are_refused(self):
        with self.assertRaises(ValueError):
            qp.encode_frame(qp.create_message(801, width=2 ** 31))
        with self.assertRaises(TypeError):
            qp.create_message(801, colour=3)
        with self.assertRaises(TypeError):  # 851 is a JMSessionMessage, not a response
            qp.encode_frame(qp.JMResponseMessage(type=851))


class FrameReaderTests(unittest.TestCase):

    def frames(self, n):
        return b"".join(qp.encode_frame(qp.create_message(851, echoId=i)) for i in range(n))

    def test_split_and_joined_frames_are_reassembled(self):
        data = self.frames(3)
        for step in (1, 5, 12, 13, len(data)):
            with self.subTest(step=step):
                reader = qp.FrameReader()
                got = []
                for i in range(0, len(data), step):
                    got += reader.feed(data[i:i + step])
                self.assertEqual([f.decode().echoId for f in got], [0, 1, 2])
                self.assertEqual(reader.pending(), 0)
                self.assertIsNone(reader.broken)

    def test_incomplete_frame_is_kept(self):
        reader = qp.FrameReader()
        frame = self.frames(1)
        self.assertEqual(reader.feed(frame[:20]), [])
        self.assertEqual(reader.pending(), 20)
        self.assertEqual(len(reader.feed(frame[20:])), 1)

    def test_broken_streams(self):
        cases = [
            ("bad marker", bytes.fromhex("4a4d5358") + b"\0" * 8),
            ("first byte wrong, nothing more", b"X"),
            ("third byte wrong", b"JMX"),
            ("body over the limit", bytes.fromhex("4a4d5347 00000353 00100000")),
            ("body one over the limit", b"JMSG" + struct.pack(">iI", 851, qp.MAX_BODY + 1)),
        ]
        # Frames complete before the broken point are still returned.
        for name, data in cases:
            with self.subTest(name, before=True):
                reader = qp.FrameReader()
                got = reader.feed(self.frames(2) + data)
                self.assertEqual(len(got), 2)
                self.assertIsInstance(reader.broken, qp.StreamBroken)
                with self.assertRaises(qp.StreamBroken):
                    reader.feed(self.frames(1))

    def test_body_at_the_limit_is_waited_for(self):
        reader = qp.FrameReader()
        self.assertEqual(reader.feed(b"JMSG" + struct.pack(">iI", 851, qp.MAX_BODY)), [])
        self.assertIsNone(reader.broken)


# ---------------------------------------------------------------------------
# Interop with qxmp-host

def _die_with_parent():
    """In the child: ask the kernel to end the host if this test process dies."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class HostLog:
    """Collects a process's standard error lines from a thread, for waits with deadlines."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def find(self, needle, since=0):
        with self.cond:
            return [line for line in self.lines[since:] if needle in line]

    def wait_for(self, needle, since=0, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[since:]:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def text(self, since=0):
        with self.cond:
            return "\n".join(self.lines[since:])


REPLY_TIMEOUT = 5.0
_ids = iter(range(1000, 10 ** 6))


def next_id():
    return next(_ids)


class HostInteropTests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not HOST_BINARY:
            raise unittest.SkipTest("no qxmp-host given (--host PATH or QXMP_HOST)")
        scenario = os.path.join(SOURCE_DIR, "scenarios", "demo.json")
        cls.proc = subprocess.Popen(
            # Every frame's log line is checked: no rate limit for the test's sessions.
            [HOST_BINARY, "--listen", "127.0.0.1:0", "--simulate", scenario, "--log-rate", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        cls.addClassCleanup(cls.stop_host)
        cls.log = HostLog(cls.proc.stderr)
        cls.stdout = HostLog(cls.proc.stdout)
        line = cls.stdout.wait_for("listening on ", timeout=10.0)
        if line is None:
            raise RuntimeError("qxmp-host printed no 'listening on' line within 10 s:\n"
                               + cls.log.text())
        m = re.search(r"listening on ([\d.]+):(\d+)", line)
        cls.address = (m.group(1), int(m.group(2)))

    @classmethod
    def stop_host(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                cls.proc.wait(10.0)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait(5.0)
                raise AssertionError("qxmp-host did not stop within 10 s of SIGTERM")
        if cls.proc.returncode != 0:
            raise AssertionError("qxmp-host exited with %r after SIGTERM"
                                 % cls.proc.returncode)

    def setUp(self):
        self.assertIsNone(self.proc.poll(), "qxmp-host is no longer running")
        self.mark = self.log.mark()
        self.conns = []

    def tearDown(self):
        for conn in self.conns:
            conn.close()

    def connect(self, handshake=True, version=None):
        conn = Connection.connect(*self.address, timeout=REPLY_TIMEOUT)
        self.conns.append(conn)
        if handshake:
            request = conn.handshake(version or (2, 1, 0, next_id()), timeout=REPLY_TIMEOUT)
            self.assertIsInstance(request, qp.HandsharkReqMessage)
        return conn

    def assert_log(self, needle, timeout=REPLY_TIMEOUT):
        line = self.log.wait_for(needle, self.mark, timeout)
        self.assertIsNotNone(line, "no host log line with %r; the host logged:\n%s"
                             % (needle, self.log.text(self.mark)))
        return line

    def assert_closed(self, conn, timeout=REPLY_TIMEOUT):
        """The host closes the connection within the timeout; returns what arrived before."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                got.append(conn.receive(max(0.0, deadline - time.monotonic())))
            except Closed:
                return got
            except Timeout:
                self.fail("the host kept the connection open for %.1f s" % timeout)

    def barrier(self, conn, others):
        """Sends 851 and waits for its 852: everything the host sent before is in others."""
        echo = next_id()
        conn.send(qp.create_message(851, echoId=echo, echoText="barrier"))
        return conn.wait_for(lambda m: m.type == 852 and m.echoId == echo, REPLY_TIMEOUT,
                             others)

    # -- handshake -------------------------------------------------------

    def test_handshake(self):
        conn = Connection.connect(*self.address, timeout=REPLY_TIMEOUT)
        self.conns.append(conn)
        request = conn.receive(REPLY_TIMEOUT)
        self.assertIsInstance(request, qp.HandsharkReqMessage)
        self.assertEqual(request.type, 1)
        self.assertEqual(request.serverName, "qxmp-host")
        self.assertRegex(request.serverVersion, r"^\d+\.\d+\.\d+$")
        # Requests before the reply are handled as usual.
        self.assertEqual(conn.netinfo(echo_id=1).result, 1)
        version = (2, 1, 0, next_id())
        conn.send(handshake_reply(version))
        self.assert_log("handshark success:%d.%d.%d.%d" % version)
        self.assertEqual(conn.netinfo(echo_id=2).result, 1)

    def test_handshake_reply_sent_before_the_request_counts(self):
        conn = Connection.connect(*self.address, timeout=REPLY_TIMEOUT)
        self.conns.append(conn)
        version = (2, 1, 0, next_id())
        conn.send(handshake_reply(version))
        self.assert_log("handshark success:%d.%d.%d.%d" % version)
        others = []
        self.barrier(conn, others)
        self.assertEqual([m.type for m in others], [1])

    def test_client_that_never_answers_is_dropped_after_3_s(self):
        conn = Connection.connect(*self.address, timeout=REPLY_TIMEOUT)
        self.conns.append(conn)
        start = time.monotonic()
        got = self.assert_closed(conn, timeout=8.0)
        elapsed = time.monotonic() - start
        self.assertEqual([m.type for m in got], [1])
        self.assertGreater(elapsed, 2.5)

    # -- network information ------------------------------------------

    def test_netinfo(self):
        conn = self.connect()
        deadline = time.monotonic() + 8.0
        replies = []
        while True:
            echo = next_id()
            reply = conn.netinfo(echo_id=echo, echo_text="ni-%d" % echo, timeout=REPLY_TIMEOUT)
            replies.append(reply)
            self.assertIsInstance(reply, qp.MirrorResponseMessage)
            self.assertEqual((reply.echoId, reply.echoText, reply.note), (echo, "ni-%d" % echo, ""))
            self.assertEqual((reply.result, reply.resultText), (1, "get network info success"))
            self.assertEqual((reply.reserved1, reply.reserved2), (0, 0))
            items = {(n.type, n.ip, n.name) for n in reply.networks}
            self.assertIn((1, "10.0.0.23", "OfficeWiFi"), items)
            if (-1, "192.168.1.50", "BoardNet") in items:
                break
            # Until the board has answered, the wired adapter is listed on its own.
            self.assertIn((0, "192.168.1.10", "office.example"), items)
            if time.monotonic() > deadline:
                self.fail("no board record within 8 s: %r" % replies)
            time.sleep(0.1)

    def test_command_line_client(self):
        import json
        # The script beside this test, or the command that installing the package made.
        script = os.path.join(HERE, "pyclient.py")
        if os.path.exists(script):
            command = [sys.executable, script]
        else:
            command = [os.path.join(os.path.dirname(sys.executable), "qxmp-pyclient")]
        connect = "%s:%d" % self.address

        def run(*args):
            return subprocess.run(command + ["--connect", connect] + list(args),
                                  capture_output=True, text=True, timeout=30)

        done = run("--json", "--echo-id", "77", "netinfo", "send", "801", "width=1920",
                   "height=1080", "send", "831", "watch", "500")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        netinfo = json.loads(lines[0])
        self.assertEqual(netinfo["result"], 1)
        self.assertIn({"type": 1, "kind": "wireless", "ip": "10.0.0.23", "name": "OfficeWiFi"},
                      netinfo["networks"])
        self.assertRegex(lines[1], r"^832 AirplayResponseMessage echoId=77 .*port=7000")
        self.assertEqual(len(lines), 2, done.stdout)

        usage = run("send", "801", "colour=3")
        self.assertEqual(usage.returncode, 1)
        self.assertIn("no member 'colour'", usage.stderr)

        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            refused_port = unused.getsockname()[1]
        refused = subprocess.run([sys.executable, script, "--connect",
                                  "127.0.0.1:%d" % refused_port, "netinfo"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 2, refused.stderr)

    # -- every class of the registry ---------------------------------

    def test_every_registered_code_is_accepted_and_answered_as_documented(self):
        def reply(code, **members):
            return (code, members)

        stream_ready = dict(result=1, resultText="stream play ready")
        steps = [
            # (code, members to send, expected replies with this echoId)
            (1, dict(serverName="not a host", serverVersion="9"), []),
            (3, dict(major=3, minor=2, patch=1, build=0, clientName="again"), []),
            (20, dict(sendResult=42), []),
            (801, dict(width=1920, height=1080), []),
            (802, dict(width=1080, height=1920, orientation=1), []),
            (803, {}, [reply(804, **stream_ready)]),
            (804, dict(result=5, resultText="x"), []),
            (811, dict(width=1280, height=720), []),
            (812, dict(width=720, height=1280, orientation=3), []),
            (813, {}, [reply(814, **stream_ready)]),
            (814, dict(result=1, resultText="y"), []),
            (821, dict(sessionText="both", sessionValue=2), []),
            (822, dict(result=0, resultText="z"), []),
            (831, {}, [reply(832, result=1, resultText="airplay ready", port=7000,
                             deviceName="", deviceId="", model="", features="")]),
            (832, dict(port=1, networks=[qp.NetworkItem(0, "1.2.3.4", "n")]), []),
            (833, dict(status=2, detail="playing"), []),
            (834, {}, [reply(833, status=0, detail="airplay stopped")]),
            (851, {}, [reply(852, result=1, resultText="get network info success")]),
            (852, dict(result=1, networks=[qp.NetworkItem(-1, "1.2.3.4", "b")]), []),
            (853, {}, []),                          # AirPlay is off: nothing
            (831, {}, [reply(832, result=1, resultText="airplay ready", port=7000)]),
            (853, {}, []),                          # AirPlay on: 833 "airplay released" below
        ]
        self.assertEqual({code for code, _, _ in steps} | {841}, set(qp.REGISTRY))

        conn = self.connect()
        seen = {}          # echoId -> [messages]
        expected_ids = {}  # echoId -> (step index, code)
        for index, (code, members, replies) in enumerate(steps):
            echo = next_id()
            expected_ids[echo] = (index, code)
            note = "every-%d-%d" % (code, echo)
            conn.send(qp.create_message(code, echoId=echo, echoText="e%d" % echo, note=note,
                                        **members))
            others = []
            self.barrier(conn, others)
            # A reply may come from another thread of the host: wait for what is missing.
            deadline = time.monotonic() + REPLY_TIMEOUT
            while True:
                for m in others:
                    seen.setdefault(m.echoId, []).append(m)
                others = []
                if len(seen.get(echo, [])) >= len(replies):
                    break
                try:
                    others.append(conn.receive(max(0.0, deadline - time.monotonic())))
                except Timeout:
                    break
            self.assert_log("Recv <127.0.0.1>(%d)%s" % (code, note))

        # The app's exit notice: every later frame is ignored and the host ends the session.
        echo = next_id()
        conn.send(qp.create_message(841, echoId=echo, note="every-841-%d" % echo))
        late_echo = next_id()
        try:
            conn.send(qp.create_message(851, echoId=late_echo))
        except OSError:
            pass  # already closed
        for m in self.assert_closed(conn):
            seen.setdefault(m.echoId, []).append(m)
        self.assert_log("Recv <127.0.0.1>(841)every-841-%d" % echo)

        for index, (code, members, replies) in enumerate(steps):
            echo = [e for e, (i, _) in expected_ids.items() if i == index][0]
            got = seen.pop(echo, [])
            with self.subTest(code=code, step=index):
                self.assertEqual([m.type for m in got], [c for c, _ in replies],
                                 "replies to %d: %r" % (code, got))
                for m, (rcode, fields) in zip(got, replies):
                    self.assertIsInstance(m, qp.class_for(rcode))
                    self.assertEqual((m.echoText, m.note), ("e%d" % echo, ""))
                    for name, value in fields.items():
                        self.assertEqual(getattr(m, name), value, "%d.%s" % (rcode, name))
        released = seen.pop(0, [])
        self.assertEqual([(m.type, m.status, m.detail) for m in released],
                         [(833, 0, "airplay released")])
        self.assertEqual(seen.pop(late_echo, []), [], "the host answered after 841")
        self.assertEqual(seen, {}, "frames nobody asked for")
        self.assertEqual(conn.dropped, [])
        self.assert_log("Message send ret:42")
        self.assertEqual(self.log.find("dropped a frame", self.mark), [])

    def test_airplay_reply_lists_the_same_networks_as_netinfo(self):
        conn = self.connect()
        echo = next_id()
        conn.send(qp.create_message(831, echoId=echo))
        airplay = conn.wait_for(lambda m: m.type == 832 and m.echoId == echo, REPLY_TIMEOUT)
        netinfo = conn.netinfo(echo_id=next_id())
        # The board may answer in between: then the lists differ once; ask again.
        if airplay.networks != netinfo.networks:
            conn.send(qp.create_message(831, echoId=echo + 1))
            airplay = conn.wait_for(lambda m: m.type == 832 and m.echoId == echo + 1,
                                    REPLY_TIMEOUT)
            netinfo = conn.netinfo(echo_id=next_id())
        self.assertEqual(airplay.networks, netinfo.networks)
        # Stopped, and its answer awaited: the AirPlay server knows only the address, so a
        # stop still on its way when the next test's session registers would be answered there.
        stop = next_id()
        conn.send(qp.create_message(834, echoId=stop))
        conn.wait_for(lambda m: m.type == 833 and m.echoId == stop, REPLY_TIMEOUT)

    # -- the byte stream ------------------------------------------------

    def test_frames_split_into_single_bytes_and_joined_in_one_segment(self):
        conn = self.connect()
        echo = next_id()
        frame = qp.encode_frame(qp.create_message(851, echoId=echo, echoText="split"))
        for i in range(len(frame)):
            conn.send_bytes(frame[i:i + 1])
            time.sleep(0.002)
        reply = conn.wait_for(lambda m: m.type == 852, REPLY_TIMEOUT)
        self.assertEqual((reply.echoId, reply.echoText), (echo, "split"))

        echoes = [next_id() for _ in range(3)]
        conn.send_bytes(b"".join(qp.encode_frame(qp.create_message(851, echoId=e))
                                 for e in echoes))
        got = [conn.wait_for(lambda m: m.type == 852, REPLY_TIMEOUT).echoId for _ in echoes]
        self.assertEqual(got, echoes)

    def test_frame_size_limit(self):
        conn = self.connect()
        # A body of exactly the limit is a frame like any other.
        echo = next_id()
        fill = qp.MAX_BODY - len(netinfo_body(0))
        conn.send(qp.create_message(851, echoId=echo, sessionText="x" * fill))
        reply = conn.wait_for(lambda m: m.type == 852, REPLY_TIMEOUT)
        self.assertEqual(reply.echoId, echo)
        # A reply that would exceed the limit is not sent; the connection goes on.
        big = next_id()
        conn.send(qp.create_message(851, echoId=big, echoText="y" * (qp.MAX_BODY - 40)))
        others = []
        self.barrier(conn, others)
        self.assertEqual([(m.type, m.echoId) for m in others], [])
        self.assert_log("over the limit")
        self.mark = self.log.mark()
        # One byte over the limit breaks the stream, without the body being sent.
        conn.send_bytes(b"JMSG" + struct.pack(">iI", 851, qp.MAX_BODY + 1))
        self.assert_closed(conn)
        self.assert_log("announces a")

    def test_broken_streams_close_the_connection(self):
        cases = [
            # (name, bytes sent, log line, replies before the close)
            ("bad marker", bytes.fromhex("4a4d5358 00000353 0000001b") + netinfo_body(1),
             "bad frame marker", 0),
            ("one wrong byte and nothing more", b"X", "bad frame marker", 0),
            ("wrong third byte", b"JMx", "bad frame marker", 0),
            ("the document's over-limit header", bytes.fromhex("4a4d5347 00000353 00100000"),
             "announces a", 0),
            ("a good frame, then garbage",
             qp.encode_frame(qp.create_message(851, echoId=5)) + b"GARBAGE!!!!!",
             "bad frame marker", 1),
        ]
        for name, data, line, replies in cases:
            with self.subTest(name):
                self.mark = self.log.mark()
                conn = self.connect()
                conn.send_bytes(data)
                got = self.assert_closed(conn)
                self.assertEqual([m.type for m in got], [852] * replies)
                self.assert_log(line)

    def test_frames_that_do_not_decode_are_dropped_and_the_connection_goes_on(self):
        cases = [
            # (name, code, body, member the warning names or None for no warning)
            ("body of 10 bytes", 851, header_body(851)[:10], "note"),
            ("text length past the end", 851,
             header_body(851) + bytes.fromhex("00000009 616263"), "sessionText"),
            ("byte after the last member", 851, netinfo_body(7, extra=b"\0"), None),
            ("body type not the header's", 851, netinfo_body(7, body_type=852), None),
            ("network count past the end", 852,
             header_body(852) + bytes.fromhex("00000001 00000000 00000000 00000000 ffffffff"),
             "networks"),
            ("network count over what the bytes left can hold", 852,
             header_body(852) + bytes.fromhex("00000001 00000000 00000000 00000000 00000002")
             + bytes.fromhex("00000000 00000000 00000000"), "networks"),
            ("unregistered code shorter than the header", 900, header_body(900)[:12], None),
        ]
        conn = self.connect()
        for name, code, body, member in cases:
            with self.subTest(name):
                self.mark = self.log.mark()
                conn.send_bytes(qp.encode_raw_frame(code, body))
                others = []
                self.barrier(conn, others)
                self.assertEqual(others, [])
                warning = self.assert_log("dropped a frame of type %d (%s) with a %d-byte body"
                                          % (code, qp.class_for(code).__name__, len(body)))
                if member:
                    self.assertIn(": %s:" % member, warning)

    def test_unregistered_codes_are_ignored(self):
        conn = self.connect()
        for code in (900, 0, -5, 2, 842, 854):
            with self.subTest(code=code):
                self.mark = self.log.mark()
                conn.send_bytes(qp.encode_raw_frame(
                    code, header_body(code, next_id(), b"unknown-%d" % code) + b"newer members"))
                others = []
                self.barrier(conn, others)
                self.assertEqual(others, [])
                self.assert_log("Recv <127.0.0.1>(%d)unknown-%d" % (code, code))
                self.assertEqual(self.log.find("dropped a frame", self.mark), [])


def main():
    global HOST_BINARY, SOURCE_DIR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--host")
    parser.add_argument("--source-dir")
    args, rest = parser.parse_known_args()
    if args.host:
        HOST_BINARY = args.host
    if args.source_dir:
        SOURCE_DIR = args.source_dir
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
