// Captures glog lines for a test while it lives: every line logged from any thread, in the
// order glog delivered them, with its severity, source file and line and its text (the
// message only, without glog's prefix). Lines of subsystem 1 read "<Function>: <text>".
// The library's lines come through the log road's sink (platform/LogRoute.h), which the
// captures alive take over, the program's own glog lines through a glog sink. While a
// capture lives the rate limits are off, so it sees every line (a test of the limits sets
// its own after it).
//
//   test::GlogCapture logs;
//   ... run the code ...
//   EXPECT_TRUE(logs.WaitFor([](const auto& lines) { return ...; }));
//   EXPECT_EQ(logs.Count("QXMediaPlaySession::WorkingFunc: Session thread stop"), 1u);
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LogRoute.h"

namespace test {

struct LogLine {
    google::LogSeverity severity = google::GLOG_INFO;
    std::string file;  // base name
    int line = 0;
    std::string text;
};

class GlogCapture : public google::LogSink {
public:
    using Lines = std::vector<LogLine>;

    GlogCapture() {
        google::AddLogSink(this);
        Register(this, true);
    }
    ~GlogCapture() override {
        Register(this, false);
        google::RemoveLogSink(this);
    }
    GlogCapture(const GlogCapture&) = delete;
    GlogCapture& operator=(const GlogCapture&) = delete;

    // Called by glog with its own locks held: must not log.
    void send(google::LogSeverity severity, const char* /*fullFilename*/, const char* baseFilename,
              int line, const google::LogMessageTime& /*time*/, const char* message,
              size_t messageLen) override {
        LogLine entry;
        entry.severity = severity;
        entry.file = baseFilename != nullptr ? baseFilename : "";
        entry.line = line;
        entry.text.assign(message, messageLen);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

    void Add(int severity, const char* file, int line, const std::string& text) {
        LogLine entry;
        entry.severity = severity;
        entry.file = platform::LogBaseName(file);
        entry.line = line;
        entry.text = text;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

    Lines All() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    // The texts of the lines that start with `prefix`, in order.
    std::vector<std::string> TextsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const LogLine& l : All()) {
            if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.text);
        }
        return out;
    }

    // The texts of the lines that start with any of `prefixes`, in order, from line `from`
    // on (a Size() taken earlier).
    std::vector<std::string> TextsStartingWithAny(const std::vector<std::string>& prefixes,
                                                  std::size_t from = 0) const {
        std::vector<std::string> out;
        const Lines lines = All();
        for (std::size_t i = from; i < lines.size(); ++i) {
            for (const std::string& p : prefixes) {
                if (lines[i].text.compare(0, p.size(), p) == 0) {
                    out.push_back(lines[i].text);
                    break;
                }
            }
        }
        return out;
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_.size();
    }

    // Lines whose text is exactly `text`.
    std::size_t Count(const std::string& text) const {
        const Lines lines = All();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == text; }));
    }

    // Lines whose text contains `part`.
    std::size_t CountContaining(const std::string& part) const {
        const Lines lines = All();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(),
            [&](const LogLine& l) { return l.text.find(part) != std::string::npos; }));
    }

    // Waits until `done(lines)` holds, at most `timeout`; the final verdict.
    bool WaitFor(const std::function<bool(const Lines&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
    }

    // Waits until at least `times` lines have exactly this text.
    bool WaitForText(const std::string& text, std::size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return WaitFor(
            [&](const Lines& lines) {
                return static_cast<std::size_t>(std::count_if(
                           lines.begin(), lines.end(),
                           [&](const LogLine& l) { return l.text == text; })) >= times;
            },
            timeout);
    }

private:
    struct Registry {
        std::mutex change;  // one registration at a time, the sink's change included
        std::mutex mutex;   // live
        std::vector<GlogCapture*> live;
        platform::LogLimits saved;  // the limits before the first capture
    };
    static Registry& Captures() {
        static Registry* registry = new Registry;  // the road's sink may use it until exit
        return *registry;
    }
    // The first capture takes the road's sink, the last gives it back.
    static void Register(GlogCapture* capture, bool alive) {
        Registry& r = Captures();
        std::lock_guard<std::mutex> changing(r.change);
        bool first = false;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(r.mutex);
            if (alive) {
                first = r.live.empty();
                r.live.push_back(capture);
            } else {
                r.live.erase(std::remove(r.live.begin(), r.live.end(), capture), r.live.end());
                last = r.live.empty();
            }
        }
        if (first) {
            r.saved = platform::GetLogLimits();
            platform::LogLimits none = r.saved;
            none.sourceRate = 0;
            none.hostBudget = 0;
            platform::SetLogLimits(none);
            platform::SetLogRouteSink(
                [](int severity, const char* file, int line, const std::string& text) {
                    Registry& reg = Captures();
                    std::lock_guard<std::mutex> guard(reg.mutex);
                    for (GlogCapture* c : reg.live) c->Add(severity, file, line, text);
                });
        }
        if (last) {
            platform::SetLogRouteSink(nullptr);
            platform::SetLogLimits(r.saved);
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Lines lines_;
};

}  // namespace test
