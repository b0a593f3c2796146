// One line of the session code's log through glog: the qualified function name leads the
// text, level 1 is INFO and level 2 WARNING, glog records the source unit and line.
//   QX_LOG("QXMediaPlaySession::WorkingFunc", 1) << "Session thread start";
#pragma once

#include <glog/logging.h>

#define QX_LOG(function, level)                                                          \
    ::google::LogMessage(__FILE__, __LINE__,                                              \
                         (level) >= 2 ? ::google::GLOG_WARNING : ::google::GLOG_INFO)     \
            .stream()                                                                     \
        << (function) << ": "
