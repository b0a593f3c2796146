// One line of the session code's log through glog: the qualified function name leads the
// text, level 1 is INFO and level 2 WARNING, glog records the source unit and line.
//   QX_LOG("QXMediaPlaySession::WorkingFunc", 1) << "Session thread start";
// A line below glog's minimum level is not built at all (glog would drop it anyway): building
// a glog line costs microseconds, and the frame log writes two per request.
#pragma once

#include <glog/logging.h>

#define QX_LOG_SEVERITY(level) ((level) >= 2 ? ::google::GLOG_WARNING : ::google::GLOG_INFO)

#define QX_LOG(function, level)                                                         \
    (QX_LOG_SEVERITY(level) < FLAGS_minloglevel)                                        \
        ? (void)0                                                                       \
        : ::google::LogMessageVoidify() &                                               \
              ::google::LogMessage(__FILE__, __LINE__, QX_LOG_SEVERITY(level)).stream() \
                  << (function) << ": "
