#!/usr/bin/env python3
"""Stands in for systemd's end of the service notifications: binds the datagram socket
SOCKET (the path NOTIFY_SOCKET names) and appends every notification to LOG as one line,
"MS TEXT", MS the milliseconds since it started, the notification's lines joined by " | ".
Runs until killed.

    notify-listen.py SOCKET LOG
"""
import os
import socket
import sys
import time

path, log = sys.argv[1], sys.argv[2]
if os.path.exists(path):
    os.unlink(path)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
start = time.monotonic()
with open(log, "a", encoding="utf-8") as out:
    while True:
        data = sock.recv(4096)
        millis = int((time.monotonic() - start) * 1000)
        text = data.decode("utf-8", "replace").strip().replace("\n", " | ")
        out.write(f"{millis} {text}\n")
        out.flush()
