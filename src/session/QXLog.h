// The one logging facility of the code: the named levels that every line carries, and the
// helper of the session and message code. The network, netcom and MCU code streams the same
// levels into its log record (netinfo/NetcomLog.h). Both hand their lines to the process's
// log road (platform/LogRoute.h): its minimum level, its rate limits, and the host's sink or
// glog.
//
// One line: the qualified function name leads the text, the source unit and line go with it;
// progress is INFO, a failure WARNING, an anomaly ERROR.
//   QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << "Session thread start";
// A line below the minimum level is not built at all (its operands are not evaluated); one
// that is, is streamed into a buffer the thread keeps, so no line pays for a stream of its own.
#pragma once

#include <glog/logging.h>

#include <sstream>
#include <string>

#include "platform/LogRoute.h"

namespace qxlog {

// The levels' numbers are what the netcom record's sink receives; they do not change.
enum Level : int {
    kProgress = 1,  // progress and traffic
    kFailure = 2,   // something failed or timed out; the code goes on
    kAnomaly = 3,   // data that breaks its format (an MCU report, a frame), a broken contract
};

// A level's severity (0 INFO, 1 WARNING, 2 ERROR).
constexpr int Severity(int level) {
    return level >= kAnomaly ? 2 : level >= kFailure ? 1 : 0;
}

// One line being built; its end hands the text on. The thread's buffer is reused unless a
// line is built while another is (an operand that logs), which then gets its own (as every
// line does on Windows, see Acquire).
class Line {
public:
    Line(const char* file, int line, int severity)
        : file_(file), line_(line), severity_(severity), stream_(Acquire(owned_)) {}
    ~Line() {
        platform::LogEmit(severity_, file_, line_, stream_.str());
        if (&stream_ != owned_) Release();
        delete owned_;
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::ostream& stream() { return stream_; }

private:
    struct Buffer {
        std::ostringstream stream;
        bool busy = false;
    };
    static Buffer& ThreadBuffer() {
        thread_local Buffer buffer;
        return buffer;
    }
    static std::ostringstream& Acquire(std::ostringstream*& owned) {
#ifdef _WIN32
        // mingw-w64 frees a thread's emulated thread-local storage before it runs the
        // destructors of its thread_local objects: the buffer would be destroyed after its
        // memory was freed. Each line has its own stream there.
        owned = new std::ostringstream;
        return *owned;
#else
        Buffer& buffer = ThreadBuffer();
        if (buffer.busy) {
            owned = new std::ostringstream;
            return *owned;
        }
        buffer.busy = true;
        buffer.stream.str(std::string());
        buffer.stream.clear();
        return buffer.stream;
#endif
    }
    static void Release() {
        ThreadBuffer().busy = false;
    }

    const char* file_;  // static text
    int line_;
    int severity_;
    std::ostringstream* owned_ = nullptr;
    std::ostringstream& stream_;
};

// Lets the macro's two branches both be void.
struct Voidify {
    void operator&(std::ostream&) {}
};

}  // namespace qxlog

#define QX_LOG_SEVERITY(level) (::qxlog::Severity(level))

#define QX_LOG(function, level)                                                                   \
    !::platform::LogEnabled(QX_LOG_SEVERITY(level))                                               \
        ? (void)0                                                                                 \
        : ::qxlog::Voidify() & ::qxlog::Line(__FILE__, __LINE__, QX_LOG_SEVERITY(level)).stream() \
                                   << (function) << ": "

namespace qxlog {

// Text from a client for a log line: control bytes (and DEL) as \xNN and the backslash as
// \\, so no client can break a line or forge one; other bytes (UTF-8 among them) unchanged.
inline std::string Escaped(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qxlog
