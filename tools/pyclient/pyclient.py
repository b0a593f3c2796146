#!/usr/bin/env python3
"""A small mobile client of the QXMediaPlayService host, standard library only.

    pyclient.py [--connect HOST:PORT] [options] COMMAND [COMMAND ...]

Commands, run in order on one connection after the handshake:
    netinfo                 send 851, print the 852 reply
    send CODE [NAME=VALUE ...]
                            send a message of the class the registry gives CODE;
                            networks=JSON sets a network list, e.g.
                            networks='[[0,"192.168.1.20","Ethernet"]]'
    watch MS                print every frame received for MS milliseconds
"""

import argparse
import json
import socket
import sys
import time

import qxmp_protocol as qp

DEFAULT_PORT = 18851

EXIT_OK = 0
EXIT_USAGE = 1
EXIT_CONNECT = 2
EXIT_NO_HANDSHAKE = 3
EXIT_TIMEOUT = 4
EXIT_PROTOCOL = 5
EXIT_CLOSED = 6


class Closed(Exception):
    """The peer closed the connection."""


class Timeout(Exception):
    """No frame arrived before the deadline."""


class Connection:
    """One TCP connection to the host: frames out, decoded messages in.

    Frames whose body does not decode are dropped (and remembered in ``dropped``), as
    the document asks of both sides; a broken stream raises StreamBroken.
    """

    def __init__(self, sock):
        self.sock = sock
        self.reader = qp.FrameReader()
        self.queue = []
        self.dropped = []
        self.closed = False

    @classmethod
    def connect(cls, host, port, timeout=3.0):
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(sock)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, message):
        self.sock.sendall(qp.encode_frame(message))

    def send_bytes(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        """Read once (until the deadline); queue what decodes. False on timeout."""
        if self.closed:
            raise Closed("the host closed the connection")
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            if self.reader.pending():
                raise qp.StreamBroken("the connection closed inside a frame (%d bytes kept)"
                                      % self.reader.pending())
            raise Closed("the host closed the connection")
        frames = self.reader.feed(data)
        for frame in frames:
            try:
                self.queue.append(frame.decode())
            except qp.DecodeError as e:
                self.dropped.append(e)
        if self.reader.broken is not None and not self.queue:
            raise self.reader.broken
        return True

    def receive(self, timeout):
        """The next message, or Timeout. Closed when the host closed the connection."""
        deadline = time.monotonic() + timeout
        while not self.queue:
            if self.reader.broken is not None:
                raise self.reader.broken
            if not self._fill(deadline):
                raise Timeout("no frame within %.1f s" % timeout)
        return self.queue.pop(0)

    def wait_for(self, predicate, timeout, others=None):
        """The first message for which predicate holds; the others are appended to others."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.receive(max(0.0, deadline - time.monotonic()))
            if predicate(message):
                return message
            if others is not None:
                others.append(message)

    def handshake(self, version=(1, 0, 0, 0), name="pyclient", timeout=3.0):
        """Wait for the host's request (code 1) and answer it with code 3. Returns the request."""
        request = self.wait_for(lambda m: m.type == qp.HANDSHAKE_REQUEST, timeout)
        self.send(handshake_reply(version, name))
        return request

    def netinfo(self, echo_id=0, echo_text="", timeout=3.0):
        self.send(qp.create_message(qp.NETINFO_REQUEST, echoId=echo_id, echoText=echo_text))
        return self.wait_for(lambda m: m.type == qp.NETINFO_REPLY and m.echoId == echo_id,
                             timeout)


def handshake_reply(version=(1, 0, 0, 0), name="pyclient"):
    major, minor, patch, build = version
    return qp.create_message(qp.HANDSHAKE_REPLY, major=major, minor=minor, patch=patch,
                             build=build, clientName=name)


def format_message(message):
    parts = []
    for name, value in message.values():
        if isinstance(value, str):
            parts.append("%s=%s" % (name, json.dumps(qp.display_text(value))))
        elif isinstance(value, list):
            parts.append("%s=[%s]" % (name, ", ".join(
                "(%d %s %s)" % (n.type, qp.display_text(n.ip), json.dumps(qp.display_text(n.name)))
                for n in value)))
        else:
            parts.append("%s=%d" % (name, value))
    return "%d %s %s" % (message.type, type(message).__name__, " ".join(parts))


def print_netinfo(reply, as_json):
    if as_json:
        print(json.dumps({
            "result": reply.result,
            "resultText": qp.display_text(reply.resultText),
            "echoId": reply.echoId,
            "echoText": qp.display_text(reply.echoText),
            "networks": [{"type": n.type, "kind": n.kind(), "ip": qp.display_text(n.ip),
                          "name": qp.display_text(n.name)} for n in reply.networks],
        }))
        return
    print("result %d %s" % (reply.result, qp.display_text(reply.resultText)))
    for n in reply.networks:
        print("%3d  %-8s  %-15s  %s" % (n.type, n.kind(), qp.display_text(n.ip),
                                        qp.display_text(n.name)))


def parse_assignment(cls, text):
    name, sep, value = text.partition("=")
    if not sep:
        raise ValueError("%r is not NAME=VALUE" % text)
    try:
        kind = cls.member_kind(name)
    except KeyError:
        raise ValueError("%s has no member %r (members: %s)" % (
            cls.__name__, name, ", ".join(n for n, _ in cls.MEMBERS))) from None
    if name == "type":
        raise ValueError("the type member is the CODE of the send command")
    if kind == qp.INT32:
        return name, int(value, 0)
    if kind == qp.TEXT:
        return name, value
    items = json.loads(value)
    return name, [qp.NetworkItem(int(t), str(ip), str(nm)) for t, ip, nm in items]


def parse_commands(words):
    """[(command, args)] from the command words; raises ValueError on a bad one."""
    commands = []
    i = 0
    while i < len(words):
        word = words[i]
        if word == "netinfo":
            commands.append(("netinfo", []))
            i += 1
        elif word == "send":
            if i + 1 >= len(words):
                raise ValueError("send needs a type code")
            code = int(words[i + 1], 0)
            qp.create_message(code)  # checks the code's range
            cls = qp.class_for(code)
            i += 2
            values = {}
            while i < len(words) and "=" in words[i]:
                name, value = parse_assignment(cls, words[i])
                values[name] = value
                i += 1
            commands.append(("send", [code, values]))
        elif word == "watch":
            if i + 1 >= len(words):
                raise ValueError("watch needs a duration in milliseconds")
            commands.append(("watch", [int(words[i + 1])]))
            i += 2
        else:
            raise ValueError("unknown command %r" % word)
    return commands


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--connect", default="127.0.0.1:%d" % DEFAULT_PORT,
                        metavar="HOST:PORT")
    parser.add_argument("--timeout", type=int, default=3000, metavar="MS",
                        help="handshake and reply wait (default 3000)")
    parser.add_argument("--client-version", default="1.0.0.0", metavar="A.B.C.D")
    parser.add_argument("--client-name", default="pyclient")
    parser.add_argument("--echo-id", type=int, default=0)
    parser.add_argument("--echo-text", default="")
    parser.add_argument("--json", action="store_true", help="netinfo as one JSON object")
    parser.add_argument("commands", nargs="*", metavar="COMMAND")
    args = parser.parse_args(argv)

    try:
        commands = parse_commands(args.commands)
        version = tuple(int(p) for p in args.client_version.split("."))
        if len(version) != 4:
            raise ValueError("--client-version needs four numbers A.B.C.D")
        host, sep, port = args.connect.rpartition(":")
        if not sep or not host:
            raise ValueError("--connect needs HOST:PORT")
        port = int(port)
    except (ValueError, TypeError, json.JSONDecodeError) as e:
        print("pyclient: %s" % e, file=sys.stderr)
        return EXIT_USAGE

    timeout = args.timeout / 1000.0
    try:
        conn = Connection.connect(host, port, timeout)
    except OSError as e:
        print("pyclient: cannot connect to %s: %s" % (args.connect, e), file=sys.stderr)
        return EXIT_CONNECT

    with conn:
        try:
            try:
                request = conn.handshake(version, args.client_name, timeout)
            except Timeout:
                print("pyclient: no handshake request within %d ms" % args.timeout,
                      file=sys.stderr)
                return EXIT_NO_HANDSHAKE
            print("handshake: %s %s" % (qp.display_text(request.serverName),
                                        qp.display_text(request.serverVersion)),
                  file=sys.stderr)
            for command, cargs in commands:
                if command == "netinfo":
                    reply = conn.netinfo(args.echo_id, args.echo_text, timeout)
                    print_netinfo(reply, args.json)
                elif command == "send":
                    code, values = cargs
                    values.setdefault("echoId", args.echo_id)
                    values.setdefault("echoText", args.echo_text)
                    conn.send(qp.create_message(code, **values))
                elif command == "watch":
                    deadline = time.monotonic() + cargs[0] / 1000.0
                    while True:
                        try:
                            message = conn.receive(max(0.0, deadline - time.monotonic()))
                        except Timeout:
                            break
                        print(format_message(message))
                        sys.stdout.flush()
                for error in conn.dropped:
                    print("pyclient: %s" % error, file=sys.stderr)
                conn.dropped.clear()
        except Timeout as e:
            print("pyclient: reply timed out: %s" % e, file=sys.stderr)
            return EXIT_TIMEOUT
        except qp.StreamBroken as e:
            print("pyclient: protocol error: %s" % e, file=sys.stderr)
            return EXIT_PROTOCOL
        except Closed:
            print("pyclient: the host closed the connection", file=sys.stderr)
            return EXIT_CLOSED
        except (qp.FrameTooLarge, TypeError, ValueError) as e:
            print("pyclient: %s" % e, file=sys.stderr)
            return EXIT_USAGE
        except OSError as e:
            print("pyclient: connection error: %s" % e, file=sys.stderr)
            return EXIT_CLOSED
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
