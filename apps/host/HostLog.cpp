// glog's custom line prefix is declared only when this is defined; the library that Debian
// ships carries the function either way.
#define GLOG_CUSTOM_PREFIX_SUPPORT 1
#include "host/HostLog.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace qxhost {
namespace {

int SyslogPriority(char severity) {
    switch (severity) {
        case 'I':
            return 6;  // info
        case 'W':
            return 4;  // warning
        case 'E':
            return 3;  // err
        default:
            return 2;  // crit: glog's FATAL ends the process
    }
}

void JournalLinePrefix(std::ostream& s, const google::LogMessageInfo& info, void*) {
    s << JournalPrefix(info.severity[0], info.thread_id, info.filename, info.line_number);
}

}  // namespace

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    int used = 0;
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) != 2 ||
        journalStream[used] != '\0' || journalStream[0] < '0' || journalStream[0] > '9')
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == device &&
           static_cast<std::uintmax_t>(st.st_ino) == inode;
}

std::string JournalPrefix(char severity, int threadId, const char* file, int line) {
    return "<" + std::to_string(SyslogPriority(severity)) + ">" + std::string(1, severity) + " " +
           std::to_string(threadId) + " " + (file != nullptr ? file : "?") + ":" +
           std::to_string(line) + "]";
}

namespace {

void AppendField(std::string& out, const char* name, const std::string& value) {
    out += name;
    if (value.find('\n') == std::string::npos) {
        out += '=';
        out += value;
        out += '\n';
        return;
    }
    out += '\n';
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i, length >>= 8) out += static_cast<char>(length & 0xff);
    out += value;
    out += '\n';
}

}  // namespace

std::string JournalEntry(char severity, const std::string& identifier, const char* file, int line,
                         unsigned int threadId, const std::string& message) {
    std::string out;
    out.reserve(96 + identifier.size() + message.size());
    AppendField(out, "PRIORITY", std::to_string(SyslogPriority(severity)));
    if (!identifier.empty()) AppendField(out, "SYSLOG_IDENTIFIER", identifier);
    AppendField(out, "CODE_FILE", file != nullptr ? file : "?");
    AppendField(out, "CODE_LINE", std::to_string(line));
    AppendField(out, "TID", std::to_string(threadId));
    AppendField(out, "MESSAGE", message);
    return out;
}

void InitHostLogging(const char* argv0) {
    if (IsJournalStream(std::getenv("JOURNAL_STREAM"), 2))
        google::InitGoogleLogging(argv0, &JournalLinePrefix, nullptr);
    else
        google::InitGoogleLogging(argv0);
}

}  // namespace qxhost
