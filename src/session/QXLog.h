// The one logging facility of the code: the named levels that every line carries, and the
// glog helper of the session and message code. The network, netcom and MCU code streams the
// same levels into its log record (netinfo/NetcomLog.h).
//
// One line through glog: the qualified function name leads the text, glog records the source
// unit and line; progress is INFO, a failure WARNING, an anomaly ERROR.
//   QX_LOG("QXMediaPlaySession::WorkingFunc", qxlog::kProgress) << "Session thread start";
// A line below glog's minimum level is not built at all (glog would drop it anyway): building
// a glog line costs microseconds, and the frame log writes two per request.
#pragma once

#include <glog/logging.h>

#include <string>

namespace qxlog {

// The levels' numbers are what a host's log sink receives; they do not change.
enum Level : int {
    kProgress = 1,  // progress and traffic
    kFailure = 2,   // something failed or timed out; the code goes on
    kAnomaly = 3,   // data that breaks its format (an MCU report, a frame), a broken contract
};

}  // namespace qxlog

#define QX_LOG_SEVERITY(level)                               \
    ((level) >= ::qxlog::kAnomaly   ? ::google::GLOG_ERROR   \
     : (level) >= ::qxlog::kFailure ? ::google::GLOG_WARNING \
                                    : ::google::GLOG_INFO)

#define QX_LOG(function, level)                                                         \
    (QX_LOG_SEVERITY(level) < FLAGS_minloglevel)                                        \
        ? (void)0                                                                       \
        : ::google::LogMessageVoidify() &                                               \
              ::google::LogMessage(__FILE__, __LINE__, QX_LOG_SEVERITY(level)).stream() \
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
