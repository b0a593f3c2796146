// A simulated display-board MCU: a HID responder that speaks the board's report protocol.
// Plug it into one or more simulated interfaces (platform/sim/SimHid.h); it answers each
// network request written to it, in the framing of the interface it was written to.
//
// Report forms (64 bytes each):
//   plain (the 309 board's interface, whose path contains "col01"):
//     [0] 0xFB  [1] command  [2] sub-command  [3] payload length  [4] 0
//     [5..] payload, zeros  [63] checksum = sum of bytes 0..62 mod 256
//   adapter-prefixed (every other interface):
//     [0..4] FC A5 05 3B 00   [5..63] bytes 0..58 of the plain form (no checksum carried)
//
// Requests it accepts: command 0x34, payload length 0, in the form of the interface it
// arrives on (plain: lead byte 0xFB and a correct checksum; prefixed: the five prefix
// bytes, then lead byte 0xFB). Anything else is recorded as rejected and not answered.
//
//   request sub-command   answer sub-command   answer payload
//   0x0C board name       0x0D                 boardName text
//   0x10 IP address       0x11                 ip text
//   0x16 network name     0x17                 networkName text
//   0x1C MAC list         0x1D                 19-byte records [index, count, 17-byte text]
//                                              over as many reports as needed
//   0x06 network type     0x07                 1 byte, networkType (signed)
//   0x08 network state    0x09                 1 byte, networkState
//
// Answers carry command 0x34 and the payload length at byte 3 (payload from byte 5);
// plain answers also carry the checksum at byte 63. Texts longer than the form holds
// (58 bytes plain, 53 prefixed: the receiver's un-framing keeps plain bytes up to 57)
// are cut. MAC records are numbered 1..count; every record carries the count. A board
// without MACs answers the MAC request with one report of payload length 0.
//
// Threads: all operations may be called from any thread; answers are produced on the
// writer's thread (OnWrite) and delivered through the interface's ReportSink, at once or
// after the configured delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/sim/SimHid.h"

namespace platform {
namespace sim {

class SimMcu : public HidResponder {
public:
    enum class Framing {
        Auto,           // by the interface path: plain when it contains "col01"
        Plain,          // always plain
        AdapterPrefix,  // always prefixed
    };

    // Request sub-commands (command 0x34).
    static constexpr std::uint8_t kCommand = 0x34;
    static constexpr std::uint8_t kBoardName = 0x0C;
    static constexpr std::uint8_t kIpAddress = 0x10;
    static constexpr std::uint8_t kNetworkName = 0x16;
    static constexpr std::uint8_t kMacList = 0x1C;
    static constexpr std::uint8_t kNetworkType = 0x06;
    static constexpr std::uint8_t kNetworkState = 0x08;

    // What the board reports. Defaults: the expected model, a wired link that is up.
    struct Answers {
        std::string boardName = "ZLKM638_1G_320";
        std::string ip = "192.168.1.50";
        std::string networkName = "BoardNet";
        std::vector<std::string> macs = {"00-11-22-33-44-55"};
        std::int8_t networkType = 0;
        std::uint8_t networkState = 1;
    };

    // Ways to spoil the answer to one request kind, for the receiver's error paths.
    enum class Malformation {
        None,
        WrongLead,         // lead byte 0xFA instead of 0xFB (after the prefix, if any)
        WrongCommand,      // command 0x33
        LengthPastEnd,     // payload length byte 0xFF
        EmptyPayload,      // payload length 0
        MacCountTooLow,    // MAC list: each record announces count - 1 (min 0)
        MacNeverComplete,  // MAC list: count announced one higher than records sent
    };

    // One report as received, with what the MCU made of it.
    struct Request {
        std::string path;  // interface it was written to
        Report raw;        // the 64 bytes as written
        bool accepted = false;
        std::string rejectReason;  // empty when accepted
        std::uint8_t command = 0;
        std::uint8_t subCommand = 0;
    };

    explicit SimMcu(Framing framing = Framing::Auto);

    void SetAnswers(const Answers& answers);
    Answers GetAnswers() const;

    // MAC records per answer report (1 to 3, values outside are clamped; default 2, which
    // fits both forms; 3 fits only the plain form and is cut to 2 in the prefixed form).
    void SetMacRecordsPerReport(int records);

    // Delay before answering a request kind (by request sub-command), or all kinds.
    // SetDelayAll also drops every per-kind delay.
    void SetDelay(std::uint8_t subCommand, std::chrono::milliseconds delay);
    void SetDelayAll(std::chrono::milliseconds delay);

    // A silent request kind is recorded (as accepted) but never answered. SetSilentAll
    // also drops every per-kind setting.
    void SetSilent(std::uint8_t subCommand, bool silent);
    void SetSilentAll(bool silent);

    void SetMalformed(std::uint8_t subCommand, Malformation malformation);

    // The reports written to this MCU, in order (the latest kRequestRecordLimit at most;
    // the oldest half goes when the record is full); ClearRequests empties the record.
    static constexpr std::size_t kRequestRecordLimit = 4096;
    // A smaller record (at least 2): a long-running simulated host that never reads it keeps
    // only a few requests instead of growing by thousands before the limit holds it.
    void SetRequestRecordLimit(std::size_t limit);
    std::vector<Request> Requests() const;
    // Accepted requests of one sub-command.
    std::size_t CountAccepted(std::uint8_t subCommand) const;
    void ClearRequests();

    // The answer reports (in sending order) for an accepted request of `subCommand` with
    // the current answers, in `framing` (Plain or AdapterPrefix). Empty for an unknown
    // sub-command. Pure: records nothing, ignores silence and delay.
    std::vector<Report> BuildAnswer(std::uint8_t subCommand, Framing framing) const;

    // One answer report of the protocol: command, sub-command, payload (cut to fit).
    static Report Frame(std::uint8_t command, std::uint8_t subCommand, const std::string& payload,
                        Framing framing);
    // The form used on `path` when framing is Auto.
    static Framing FramingForPath(const std::string& path);

    // Sends an unsolicited answer from a plugged interface, e.g. a later IP report:
    // SendUnsolicited(path, 0x11, "10.0.0.7"). False if the interface is not plugged.
    bool SendUnsolicited(const std::string& path, std::uint8_t subCommand,
                         const std::string& payload,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) const;

    void OnWrite(const std::string& path, const Report& report, ReportSink& sink) override;

private:
    Framing FramingFor(const std::string& path) const;
    std::vector<Report> BuildAnswerLocked(std::uint8_t subCommand, Framing framing) const
        QX_REQUIRES(mutex_);

    const Framing framing_;
    mutable QX::Mutex mutex_;
    Answers answers_ QX_GUARDED_BY(mutex_);
    int macRecordsPerReport_ QX_GUARDED_BY(mutex_) = 2;
    std::map<std::uint8_t, std::chrono::milliseconds> delays_ QX_GUARDED_BY(mutex_);
    std::chrono::milliseconds delayAll_ QX_GUARDED_BY(mutex_){0};
    std::map<std::uint8_t, bool> silent_ QX_GUARDED_BY(mutex_);
    bool silentAll_ QX_GUARDED_BY(mutex_) = false;
    std::map<std::uint8_t, Malformation> malformed_ QX_GUARDED_BY(mutex_);
    std::vector<Request> requests_ QX_GUARDED_BY(mutex_);
    std::size_t recordLimit_ QX_GUARDED_BY(mutex_) = kRequestRecordLimit;
};

}  // namespace sim
}  // namespace platform
