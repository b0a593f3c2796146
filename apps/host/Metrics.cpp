/*
 * Gathers the host's figures into one plain struct and turns such a struct into text.
 * CollectMetrics does the reading, from the server's counters, the session and board-link statics
 * and the log counts; RenderMetrics works from its argument alone, so it can run on made-up
 * figures. Rendering goes through a small text builder that appends in call order, so a family's
 * header has to be written just before its samples. Reasons travel as strings and become label
 * values, changed only by escaping.
 */
#include "host/Metrics.h"

#include "host/HostServer.h"
#include "host/LogWriter.h"

namespace qxhost {
namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    // Works byte by byte: a"b becomes a\"b. UTF-8 passes through intact, because its multi-byte
    // sequences contain none of these three characters. A raw line feed would end the sample
    // early.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Appends without checking that a sample follows its own family's header; the caller keeps that
// order. Only label values are escaped, so help text must hold no line feed or backslash.
class Writer {
public:
    void Family(const char* name, const char* type, const char* help) {
        text_ +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const char* name, std::uint64_t value) {
        text_ += std::string(name) + " " + std::to_string(value) + "\n";
    }
    void Sample(const char* name, const char* label, const std::string& labelValue,
                std::uint64_t value) {
        text_ += std::string(name) + "{" + label + "=\"" + LabelValue(labelValue) + "\"} " +
                 std::to_string(value) + "\n";
    }
    void Seconds(const char* name, long long milliseconds) {
        const std::string whole = std::to_string(milliseconds / 1000);
        // Adding 1000 and cutting the first digit keeps leading zeros: 5042 ms gives 1042, then
        // "042", so 5.042 and not 5.42. This needs a value of zero or more, which the caller
        // checks.
        std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
        text_ += std::string(name) + " " + whole + "." + fraction + "\n";
    }
    // Moves the text out, so it is called once, at the end.
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

const char* StateLabel(QXBoardLinkStatus::State state) {
    switch (state) {
        case QXBoardLinkStatus::State::NoBoard:
            return "no_board";
        case QXBoardLinkStatus::State::Starting:
            return "starting";
        case QXBoardLinkStatus::State::Up:
            return "up";
        case QXBoardLinkStatus::State::Down:
            return "down";
    }
    // Reached only by a value outside the four enumerators.
    return "down";
}

}  // namespace

std::string RenderMetrics(const HostMetrics& m) {
    Writer w;
    w.Family("qxmp_sessions", "gauge", "Sessions the host holds now.");
    w.Sample("qxmp_sessions", m.sessions);
    w.Family("qxmp_sessions_started_total", "counter", "Sessions started since the host started.");
    w.Sample("qxmp_sessions_started_total", m.sessionsStarted);
    w.Family("qxmp_handshaking_sessions", "gauge",
             "Sessions now that have not answered the handshake yet.");
    w.Sample("qxmp_handshaking_sessions", m.handshaking);
    w.Family("qxmp_refusals_total", "counter",
             "Connections closed as soon as they were accepted, by reason.");
    // An empty list leaves the family with its header and no samples.
    for (const auto& [reason, count] : m.refusals)
        w.Sample("qxmp_refusals_total", "reason", reason, count);
    w.Family("qxmp_evictions_total", "counter",
             "Sessions taken out to make room for a newcomer, by reason.");
    for (const auto& [reason, count] : m.evictions)
        w.Sample("qxmp_evictions_total", "reason", reason, count);
    w.Family("qxmp_drops_total", "counter", "Sessions dropped for what their peer did, by reason.");
    for (const auto& [reason, count] : m.drops)
        w.Sample("qxmp_drops_total", "reason", reason, count);
    w.Family("qxmp_memory_budget_used_bytes", "gauge",
             "Bytes of the memory budget for queued output and input buffers in use now.");
    w.Sample("qxmp_memory_budget_used_bytes", m.memoryInUse);
    w.Family("qxmp_memory_budget_peak_bytes", "gauge",
             "The most bytes of the memory budget in use since the host last gave memory back.");
    w.Sample("qxmp_memory_budget_peak_bytes", m.memoryPeak);
    w.Family("qxmp_memory_budget_bytes", "gauge",
             "The memory budget for queued output and input buffers, in bytes.");
    w.Sample("qxmp_memory_budget_bytes", m.memoryBudget);
    w.Family("qxmp_frames_sent_total", "counter",
             "Frames sent to clients (replies and handshake requests), by message type code.");
    for (const auto& [type, count] : m.traffic.framesSent)
        w.Sample("qxmp_frames_sent_total", "type", std::to_string(type), count);
    w.Family("qxmp_received_bytes_total", "counter", "Bytes received from clients.");
    w.Sample("qxmp_received_bytes_total", m.traffic.bytesIn);
    w.Family("qxmp_sent_bytes_total", "counter",
             "Bytes of frames handed to the connections to send.");
    w.Sample("qxmp_sent_bytes_total", m.traffic.bytesOut);

    w.Family("qxmp_board_link_state", "gauge",
             "The display board's link: 1 for its state now, 0 for the others.");
    // One sample per state, exactly one of them 1 while the state is among these four. A state
    // added to the enum must be added here and to StateLabel, or every sample reads 0 while the
    // link is in it.
    for (auto state : {QXBoardLinkStatus::State::NoBoard, QXBoardLinkStatus::State::Starting,
                       QXBoardLinkStatus::State::Up, QXBoardLinkStatus::State::Down})
        w.Sample("qxmp_board_link_state", "state", StateLabel(state),
                 state == m.link.state ? 1 : 0);
    w.Family("qxmp_board_last_answer_age_seconds", "gauge",
             "Time since the board's MCU last answered (absent until it has).");
    // A negative age means no answer yet: the header stays, the sample is left out.
    if (m.link.lastAnswerAgeMs >= 0)
        w.Seconds("qxmp_board_last_answer_age_seconds", m.link.lastAnswerAgeMs);
    w.Family("qxmp_mcu_timeouts_total", "counter",
             "Requests to the board's MCU that timed out, by request.");
    for (const auto& [request, count] : m.link.timeouts)
        w.Sample("qxmp_mcu_timeouts_total", "request", request, count);

    // Tests whether the count is set, not its value: 0 is still written, while an unset count
    // leaves out the header too.
    if (m.logLinesSuppressed) {
        w.Family("qxmp_log_lines_suppressed_total", "counter",
                 "Log lines held back by the rate limits (a source, or the whole host, logged too "
                 "much).");
        w.Sample("qxmp_log_lines_suppressed_total", *m.logLinesSuppressed);
    }
    if (m.logLinesDropped) {
        w.Family("qxmp_log_lines_dropped_total", "counter",
                 "Log lines lost because the log could not keep up with them.");
        w.Sample("qxmp_log_lines_dropped_total", *m.logLinesDropped);
    }
    return w.Take();
}

// The sources are read one after another with no common lock, so figures from different ones may
// be moments apart.
HostMetrics CollectMetrics(HostServer& server) {
    HostMetrics m;
    const HostCounters c = server.Counters();
    m.sessions = c.sessions;
    m.handshaking = c.handshaking;
    m.sessionsStarted = c.sessionsTotal;
    // These strings are the label values scrapers see; renaming one ends its series and starts
    // another.
    m.refusals = {{"host_full", c.refusedFull},
                  {"per_address", c.refusedPerAddress},
                  {"handshaking_per_address", c.refusedHandshakingPerAddress},
                  {"handshaking", c.refusedHandshaking},
                  {"start_failed", c.refusedStart}};
    m.evictions = {{"idle", c.evictedIdle}, {"handshaking", c.evictedHandshaking}};
    m.drops = {{"stalled_output", c.droppedStalled}, {"partial_frame", c.droppedPartialFrame}};
    m.memoryInUse = c.memoryInUse;
    m.memoryPeak = c.memoryPeak;
    m.memoryBudget = c.memoryBudget;
    m.traffic = QXMediaPlaySession::Traffic();
    m.link = QXNetcomSDK::BoardLink(0);
    const LogCounts logs = HostLogCounts();
    m.logLinesSuppressed = logs.suppressed;
    m.logLinesDropped = logs.dropped;
    return m;
}

}  // namespace qxhost
