#!/usr/bin/env python3
"""Prints the headers a host needs, one path under src/ a line: the include closure of the
headers its code names (the session, the host's callback interface, the stream-play
contracts, the messages they carry with their type codes, the network record and enumeration,
the AirPlay singleton, the log sink, the choice of system and the simulated display of a
scenario file).
The installed set must be exactly this: nothing a host can reach missing, nothing internal
added.

    public_headers.py SOURCE_DIR
"""
import os
import re
import sys

ROOTS = [
    "session/QXMediaPlaySession.h",
    "session/IQXMediaPlayClient.h",
    "session/IQXFuncBase.h",
    "session/IQXFuncService.h",
    "session/IQXMediaStreamPlayClient.h",
    "session/IQXMediaStreamPlayService.h",
    "message/JMMessage.h",
    "message/JMMessageType.h",
    "netinfo/NetworkInfo.h",
    "netinfo/NetworkUtils.h",
    "session/QXSingleton.h",
    "session/QXLogSink.h",
    "platform/System.h",
    "platform/Scenario.h",
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def closure(src):
    seen, todo = set(), list(ROOTS)
    while todo:
        header = todo.pop()
        if header in seen:
            continue
        path = os.path.join(src, header)
        if not os.path.isfile(path):
            sys.exit(f"public_headers.py: {header} is included but not in {src}")
        seen.add(header)
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m:
                    todo.append(m.group(1))
    return sorted(seen)


# Written by the build, not in src/: the library's version.
GENERATED = ["QXMediaPlayServiceVersion.h"]

if __name__ == "__main__":
    for h in sorted(closure(os.path.join(sys.argv[1], "src")) + GENERATED):
        print(h)
