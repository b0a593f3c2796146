// qxmp-host's log lines. On a terminal or in a file they carry glog's usual prefix. Run by
// systemd with standard error connected to the journal, the journal stamps each line with
// the time and the process itself, so the host writes no time of its own: each line starts
// with the kernel-style priority that the journal reads ("<6>" info, "<4>" warning, "<3>"
// error, "<2>" fatal), then glog's severity letter, the thread id, and the source file and
// line.
//
// Main thread, once, before the first log line.
#pragma once

#include <string>

namespace qxhost {

// Whether `fd` is the stream that systemd names in JOURNAL_STREAM ("DEVICE:INODE", both
// decimal): the service manager sets it when it connects the journal to the process's
// standard output or error. A null or malformed value, or another file, is false.
bool IsJournalStream(const char* journalStream, int fd);

// The journal's line prefix for a glog severity letter (I, W, E, F), without the blank that
// glog puts after it: "<6>I 1234 HostServer.cpp:42]".
std::string JournalPrefix(char severity, int threadId, const char* file, int line);

// The journal's native socket, and one entry for it: the fields PRIORITY (from the severity
// letter), SYSLOG_IDENTIFIER, CODE_FILE, CODE_LINE, TID and MESSAGE, each "NAME=value\n", or,
// for a value holding a line break, "NAME\n", its length as 64-bit little-endian, the value and
// "\n", so that a line break stays inside the entry.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
std::string JournalEntry(char severity, const std::string& identifier, const char* file, int line,
                         unsigned int threadId, const std::string& message);

// Starts glog for the program: with the journal's prefix when standard error is the journal,
// with glog's own otherwise. The program sets glog's flags first.
void InitHostLogging(const char* argv0);

}  // namespace qxhost
