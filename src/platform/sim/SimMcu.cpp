/*
 * Stands in for the board at the far end of a HID interface: it checks each written report,
 * answers it and keeps a record of it. OnWrite unwraps a report by the framing of its path and
 * passes an accepted sub-command to BuildAnswerLocked, which turns the configured answers into
 * payloads and, through BuildFrame, into reports. The setters change state that later requests
 * read, so answers already sent stay as they were. One mutex guards that state, while framing_ is
 * const and read without it.
 */
#include "platform/sim/SimMcu.h"

#include <algorithm>

namespace platform {
namespace sim {
namespace {

constexpr std::size_t kReportSize = 64;
constexpr std::uint8_t kLead = 0xFB;
constexpr std::uint8_t kPrefix[5] = {0xFC, 0xA5, 0x05, 0x3B, 0x00};
constexpr std::size_t kPayloadOffset = 5;
constexpr std::size_t kChecksumOffset = 63;
// Payload room: plain answers keep byte 63 for the checksum; prefixed answers carry plain
// bytes 0..58, of which the receiver's un-framing keeps 0..57.
constexpr std::size_t kPlainPayloadMax = 58;
// Payload starts at byte 5, so 58 bytes end at byte 62, just before the checksum, and 53 bytes end
// at byte 57.
constexpr std::size_t kPrefixedPayloadMax = 53;
// An index byte, a count byte and 17 characters, the length of a text such as 00-11-22-33-44-55.
constexpr std::size_t kMacRecordSize = 19;
constexpr std::size_t kMacTextSize = 17;

// Needs at least 63 readable bytes and keeps the low eight bits of their sum. A board name
// request, FB 34 0C and then zeros, adds up to 315, which leaves 59 (0x3B).
std::uint8_t Checksum(const std::uint8_t* bytes) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kChecksumOffset; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum & 0xFF);
}

std::size_t PayloadMax(SimMcu::Framing framing) {
    return framing == SimMcu::Framing::Plain ? kPlainPayloadMax : kPrefixedPayloadMax;
}

// The defaults describe a well-formed frame, so BuildAnswerLocked can spoil one field and leave
// the rest to BuildFrame.
struct FrameFields {
    std::uint8_t lead = kLead;
    std::uint8_t command = SimMcu::kCommand;
    std::uint8_t subCommand = 0;
    std::string payload;
    int lengthOverride = -1;  // -1: the payload's length
};

// Lays out the plain form first and derives the prefixed one from it, so both share one set of
// offsets. The plain checksum is taken last, over the fields as given: a deliberately wrong lead
// or command still carries a matching checksum, and the receiver trips over the intended fault.
Report BuildFrame(const FrameFields& fields, SimMcu::Framing framing) {
    std::uint8_t plain[kReportSize] = {};
    const std::size_t length = std::min(fields.payload.size(), PayloadMax(framing));
    plain[0] = fields.lead;
    plain[1] = fields.command;
    plain[2] = fields.subCommand;
    // An override changes the announced length alone: 0xFF claims 255 bytes while the payload
    // copied below stays as cut.
    plain[3] = fields.lengthOverride >= 0 ? static_cast<std::uint8_t>(fields.lengthOverride)
                                          : static_cast<std::uint8_t>(length);
    plain[4] = 0;
    std::copy(fields.payload.begin(), fields.payload.begin() + static_cast<std::ptrdiff_t>(length),
              plain + kPayloadOffset);
    if (framing == SimMcu::Framing::Plain) {
        plain[kChecksumOffset] = Checksum(plain);
        return Report(plain, plain + kReportSize);
    }
    Report report(kPrefix, kPrefix + sizeof kPrefix);
    // Five prefix bytes and the first 59 plain bytes make 64; plain bytes 59 to 63 drop off.
    report.insert(report.end(), plain, plain + kReportSize - sizeof kPrefix);
    return report;
}

// Index and count go out as signed bytes, which is why the caller caps the list at 127. The text
// replaces exactly as many zeros as it has characters, so the record stays 19 bytes long: a
// 12-character text leaves five zeros at the end.
std::string MacRecord(int index, int count, const std::string& mac) {
    std::string record(kMacRecordSize, '\0');
    record[0] = static_cast<char>(static_cast<std::int8_t>(index));
    record[1] = static_cast<char>(static_cast<std::int8_t>(count));
    record.replace(2, std::min(mac.size(), kMacTextSize), mac.substr(0, kMacTextSize));
    record.resize(kMacRecordSize);
    return record;
}

}  // namespace

SimMcu::SimMcu(Framing framing) : framing_(framing) {}

void SimMcu::SetAnswers(const Answers& answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = answers;
}

SimMcu::Answers SimMcu::GetAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

void SimMcu::SetMacRecordsPerReport(int records) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lower bound matters because BuildAnswerLocked steps through the list by this number, and
    // a step of zero would never reach the end.
    macRecordsPerReport_ = std::max(1, std::min(records, 3));
}

void SimMcu::SetDelay(std::uint8_t subCommand, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[subCommand] = delay;
}

void SimMcu::SetDelayAll(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // OnWrite prefers a per-kind delay to delayAll_, so old entries must go for the new value to
    // reach every kind. A later SetDelay takes precedence again.
    delays_.clear();
    delayAll_ = delay;
}

void SimMcu::SetSilent(std::uint8_t subCommand, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_[subCommand] = silent;
}

void SimMcu::SetSilentAll(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_.clear();
    // While this is on, SetSilent with false cannot bring one kind back, since OnWrite is silent
    // if either setting says so.
    silentAll_ = silent;
}

void SimMcu::SetMalformed(std::uint8_t subCommand, Malformation malformation) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force for every later answer of this kind until set to None. The two MAC count
    // values change nothing for other kinds.
    malformed_[subCommand] = malformation;
}

void SimMcu::SetRequestRecordLimit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // OnWrite drops half the limit when the record is full. With a limit of 1 that half would be
    // 0, nothing would go and the record would keep growing.
    recordLimit_ = limit < 2 ? 2 : limit;
    if (requests_.size() > recordLimit_)
        requests_.erase(requests_.begin(),
                        requests_.end() - static_cast<std::ptrdiff_t>(recordLimit_));
    // Erasing leaves the vector's capacity as it was; this asks for the memory back.
    requests_.shrink_to_fit();
}

std::vector<SimMcu::Request> SimMcu::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Silenced requests count too, while requests already dropped from a full record do not.
std::size_t SimMcu::CountAccepted(std::uint8_t subCommand) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const Request& r) { return r.accepted && r.subCommand == subCommand; }));
}

void SimMcu::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

SimMcu::Framing SimMcu::FramingForPath(const std::string& path) {
    // The match is case-sensitive, so a path with "COL01" gets the prefixed form.
    return path.find("col01") != std::string::npos ? Framing::Plain : Framing::AdapterPrefix;
}

SimMcu::Framing SimMcu::FramingFor(const std::string& path) const {
    return framing_ == Framing::Auto ? FramingForPath(path) : framing_;
}

Report SimMcu::Frame(std::uint8_t command, std::uint8_t subCommand, const std::string& payload,
                     Framing framing) {
    FrameFields fields;
    fields.command = command;
    fields.subCommand = subCommand;
    fields.payload = payload;
    // There is no path here to resolve Auto with, so Auto comes out prefixed.
    return BuildFrame(fields, framing == Framing::Plain ? Framing::Plain : Framing::AdapterPrefix);
}

std::vector<Report> SimMcu::BuildAnswer(std::uint8_t subCommand, Framing framing) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return BuildAnswerLocked(subCommand, framing);
}

// Needs mutex_ held. OnWrite calls this inside its own locked section, where BuildAnswer would
// lock the non-recursive mutex a second time. An empty result means an unknown sub-command, and
// OnWrite relies on that.
std::vector<Report> SimMcu::BuildAnswerLocked(std::uint8_t subCommand, Framing framing) const {
    if (framing != Framing::Plain) framing = Framing::AdapterPrefix;
    auto found = malformed_.find(subCommand);
    const Malformation malformation =
        found == malformed_.end() ? Malformation::None : found->second;

    // The payloads of the answer, one per report.
    std::vector<std::string> payloads;
    switch (subCommand) {
        case kBoardName:
            payloads.push_back(answers_.boardName);
            break;
        case kIpAddress:
            payloads.push_back(answers_.ip);
            break;
        case kNetworkName:
            payloads.push_back(answers_.networkName);
            break;
        case kNetworkType:
            payloads.push_back(std::string(1, static_cast<char>(answers_.networkType)));
            break;
        case kNetworkState:
            payloads.push_back(std::string(1, static_cast<char>(answers_.networkState)));
            break;
        case kMacList: {
            const int count = static_cast<int>(std::min<std::size_t>(answers_.macs.size(), 127));
            int announced = count;
            // Just the announced count is falsified, not the records or their numbers: two MACs
            // are announced as 1 here, or as 3 below.
            if (malformation == Malformation::MacCountTooLow) announced = std::max(0, count - 1);
            if (malformation == Malformation::MacNeverComplete) announced = count + 1;
            // 58 / 19 gives 3 records in the plain form and 53 / 19 gives 2 in the prefixed one.
            // Whole records are counted, so BuildFrame has none to cut.
            const int fits = static_cast<int>(PayloadMax(framing) / kMacRecordSize);
            const int perReport = std::min(macRecordsPerReport_, fits);
            // A board without MACs answers once with an empty list.
            if (count == 0) payloads.push_back(std::string());
            // Three MACs at two per report give payloads of 38 and 19 bytes, with records 1 and 2
            // in the first and 3 in the second.
            for (int i = 0; i < count; i += perReport) {
                std::string payload;
                for (int j = i; j < std::min(count, i + perReport); ++j)
                    payload += MacRecord(j + 1, announced, answers_.macs[j]);
                payloads.push_back(payload);
            }
            break;
        }
        default:
            return {};
    }

    std::vector<Report> reports;
    for (const std::string& payload : payloads) {
        FrameFields fields;
        fields.subCommand = static_cast<std::uint8_t>(subCommand + 1);
        fields.payload = payload;
        switch (malformation) {
            case Malformation::WrongLead:
                fields.lead = 0xFA;
                break;
            case Malformation::WrongCommand:
                fields.command = 0x33;
                break;
            case Malformation::LengthPastEnd:
                fields.lengthOverride = 0xFF;
                break;
            case Malformation::EmptyPayload:
                fields.payload.clear();
                break;
            default:
                break;
        }
        reports.push_back(BuildFrame(fields, framing));
    }
    return reports;
}

// The sub-command goes out as given, without the plus one of a normal answer. Silence, configured
// delays and malformations do not apply.
bool SimMcu::SendUnsolicited(const std::string& path, std::uint8_t subCommand,
                             const std::string& payload, std::chrono::milliseconds delay) const {
    return SimHid::SendInputReport(path, Frame(kCommand, subCommand, payload, FramingFor(path)),
                                   delay);
}

void SimMcu::OnWrite(const std::string& path, const Report& report, ReportSink& sink) {
    const Framing framing = FramingFor(path);
    Request request;
    request.path = path;
    request.raw = report;

    // The plain request as the board sees it; in the prefixed form bytes 59..63 are not
    // carried, so there is no checksum to test.
    std::uint8_t plain[kReportSize] = {};
    if (report.size() != kReportSize) {
        request.rejectReason = "report is not 64 bytes";
    } else if (framing == Framing::Plain) {
        std::copy(report.begin(), report.end(), plain);
        if (plain[0] != kLead)
            request.rejectReason = "lead byte is not 0xFB";
        else if (plain[kChecksumOffset] != Checksum(plain))
            request.rejectReason = "checksum mismatch";
    } else {
        if (!std::equal(kPrefix, kPrefix + sizeof kPrefix, report.begin()))
            request.rejectReason = "adapter prefix missing";
        else {
            // These 59 bytes fill plain 0 to 58; the rest keeps its zeros.
            std::copy(report.begin() + sizeof kPrefix, report.end(), plain);
            if (plain[0] != kLead) request.rejectReason = "lead byte is not 0xFB";
        }
    }
    // An empty rejectReason means the frame has passed so far. Requests that failed above are
    // recorded with command and subCommand still 0.
    if (request.rejectReason.empty()) {
        request.command = plain[1];
        request.subCommand = plain[2];
        if (plain[1] != kCommand)
            request.rejectReason = "unknown command";
        else if (plain[3] != 0 || plain[4] != 0)
            request.rejectReason = "request carries a payload or reserved byte";
        else
            request.accepted = true;
    }

    std::vector<Report> answers;
    std::chrono::milliseconds delay{0};
    {
        // One lock spans building, silence, delay and recording, so a setter on another thread
        // cannot change the settings halfway through a request.
        std::lock_guard<std::mutex> lock(mutex_);
        if (request.accepted) {
            answers = BuildAnswerLocked(request.subCommand, framing);
            if (answers.empty()) {
                request.accepted = false;
                request.rejectReason = "unknown sub-command";
            }
            auto silent = silent_.find(request.subCommand);
            // Must follow the empty test above, or a silenced request would be recorded as an
            // unknown sub-command.
            if (silentAll_ || (silent != silent_.end() && silent->second)) answers.clear();
            auto found = delays_.find(request.subCommand);
            delay = found != delays_.end() ? found->second : delayAll_;
        }
        // A long-running simulated host must not grow with every request: keep the latest.
        if (requests_.size() >= recordLimit_)
            requests_.erase(requests_.begin(),
                            requests_.begin() + static_cast<std::ptrdiff_t>(recordLimit_ / 2));
        // Recorded before anything is sent, so a reader woken by the answer already finds the
        // request in the record.
        requests_.push_back(request);
    }
    // Sent without our lock: an immediate send reaches the readers at once.
    for (const Report& answer : answers) sink.Send(answer, delay);
}

}  // namespace sim
}  // namespace platform
