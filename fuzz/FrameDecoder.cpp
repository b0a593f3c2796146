// libFuzzer target: the frame decoder fed arbitrary bytes in arbitrary splits.
// The first bytes of the input choose where the stream is cut; the rest is the stream. Checks
// beyond "no crash, no over-read" (AddressSanitizer with vector annotations):
//  - the pieces decode to the same messages as the whole stream, with the same outcome
//    (broken or not, bytes left unread);
//  - whatever decodes re-encodes to one frame that decodes to the same bytes again.
#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "message/JMProtocolSdk.h"
#include "utils/DataBuffer.h"

namespace {

using Messages = std::list<std::shared_ptr<JM_Message::JMMessageHeader>>;

struct Outcome {
    std::vector<std::vector<std::uint8_t>> encoded;  // each decoded message, encoded again
    bool broken = false;
    std::size_t left = 0;
};

std::vector<std::uint8_t> Encode(const std::shared_ptr<JM_Message::JMMessageHeader>& m) {
    auto buffer = JMProtocolSdk::FrameToBuffer(m);
    return std::vector<std::uint8_t>(buffer->Data(), buffer->Data() + buffer->Size());
}

Outcome Feed(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& cuts) {
    auto buffer = std::make_shared<DataBuffer>();
    Outcome out;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
        // Each piece arrives in its own exactly sized block first, as a read would.
        std::vector<std::uint8_t> piece(data + from, data + to);
        buffer->Append(piece.data(), piece.size());
        from = to;
        for (const auto& m : JMProtocolSdk::BufferToFrame(buffer)) {
            if (!m) std::abort();
            out.encoded.push_back(Encode(m));
        }
    };
    for (std::size_t cut : cuts) feed(cut);
    feed(size);
    out.broken = buffer->Broken();
    out.left = buffer->Size();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bad input is the normal case here; its log lines would only slow the run.
    FLAGS_minloglevel = google::GLOG_FATAL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: how many cut points follow (0-15), each one byte of step size.
    const std::size_t cutCount = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::uint8_t* steps = data + 1;
    const std::uint8_t* stream = data + 1 + cutCount;
    const std::size_t streamSize = size - 1 - cutCount;
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cutCount; ++i) {
        at = std::min(streamSize, at + steps[i]);
        cuts.push_back(at);
    }

    const Outcome whole = Feed(stream, streamSize, {});
    const Outcome split = Feed(stream, streamSize, cuts);
    if (whole.encoded != split.encoded || whole.broken != split.broken ||
        whole.left != split.left) {
        std::abort();
    }

    for (const auto& frame : whole.encoded) {
        // Our own encoding always decodes, completely, to itself.
        if (frame.size() < JMProtocolSdk::kFrameHeaderSize ||
            frame.size() > JMProtocolSdk::kMaxFrameSize) {
            std::abort();
        }
        auto buffer = std::make_shared<DataBuffer>(frame.data(), frame.size());
        Messages again = JMProtocolSdk::BufferToFrame(buffer);
        if (again.size() != 1 || !buffer->Empty() || buffer->Broken()) std::abort();
        if (Encode(again.front()) != frame) std::abort();
    }
    return 0;
}
