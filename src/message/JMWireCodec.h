// Inner part of the frame codec, shared by JMMessage.cpp and JMProtocolSdk.cpp; not for use
// outside src/message. Three visitors walk the member lists of JMMessageMembers.h: one
// measures, one writes, one reads. Layout: docs/protocol.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "message/JMMessage.h"
#include "message/JMMessageMembers.h"

namespace JM_Message {
namespace codec {

// Smallest encoding of a network item: an int32 and two empty texts.
constexpr std::size_t kMinItemSize = 4 + 4 + 4;

inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Adds up the encoded size of the members it is shown.
class WireSizer {
public:
    void I32(const std::int32_t&, const char*) { size_ += 4; }
    void Text(const std::string& s, const char*) { size_ += 4 + s.size(); }
    void Items(const std::vector<JMNetworkItem>& items, const char*) {
        size_ += 4;
        for (const auto& item : items) size_ += 4 + 4 + item.ip.size() + 4 + item.name.size();
    }
    std::size_t Size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Writes members into room that a WireSizer measured beforehand.
class WireWriter {
public:
    explicit WireWriter(std::uint8_t* out) : out_(out) {}
    void I32(const std::int32_t& v, const char*) {
        StoreBE32(out_, static_cast<std::uint32_t>(v));
        out_ += 4;
    }
    void Text(const std::string& s, const char*) {
        StoreBE32(out_, static_cast<std::uint32_t>(s.size()));
        out_ += 4;
        if (!s.empty()) std::memcpy(out_, s.data(), s.size());
        out_ += s.size();
    }
    void Items(const std::vector<JMNetworkItem>& items, const char* field) {
        StoreBE32(out_, static_cast<std::uint32_t>(items.size()));
        out_ += 4;
        for (const auto& item : items) {
            I32(item.type, field);
            Text(item.ip, field);
            Text(item.name, field);
        }
    }
    std::uint8_t* Position() const { return out_; }

private:
    std::uint8_t* out_;
};

// Reads members from a body of known size. Every length is checked against the bytes left
// before anything is allocated for it; the first failure is kept and later reads do nothing.
class WireReader {
public:
    WireReader(const std::uint8_t* data, std::size_t size) : pos_(data), left_(size) {}

    void I32(std::int32_t& v, const char* field) {
        if (failed_) return;
        if (left_ < 4) return Fail(field, "the body ends inside it");
        v = static_cast<std::int32_t>(LoadBE32(pos_));
        Skip(4);
    }
    void Text(std::string& s, const char* field) {
        std::uint32_t length = 0;
        if (!Length(length, field, "the body ends inside its length")) return;
        if (length > left_) {
            return Fail(field, "its length " + std::to_string(length) + " exceeds the " +
                                   std::to_string(left_) + " bytes left");
        }
        s.assign(reinterpret_cast<const char*>(pos_), length);
        Skip(length);
    }
    void Items(std::vector<JMNetworkItem>& items, const char* field) {
        std::uint32_t count = 0;
        if (!Length(count, field, "the body ends inside its count")) return;
        if (count > left_ / kMinItemSize) {
            return Fail(field, "its count " + std::to_string(count) + " needs more than the " +
                                   std::to_string(left_) + " bytes left");
        }
        items.clear();
        items.reserve(count);
        for (std::uint32_t i = 0; i < count && !failed_; ++i) {
            JMNetworkItem item;
            I32(item.type, "network item type");
            Text(item.ip, "network item ip");
            Text(item.name, "network item name");
            if (!failed_) items.push_back(std::move(item));
        }
    }

    bool Ok() const { return !failed_; }
    std::size_t Left() const { return left_; }
    // Why reading failed, naming the member ("note: its length 9 exceeds the 3 bytes left").
    const std::string& Error() const { return error_; }

private:
    bool Length(std::uint32_t& v, const char* field, const char* shortReason) {
        if (failed_) return false;
        if (left_ < 4) {
            Fail(field, shortReason);
            return false;
        }
        v = LoadBE32(pos_);
        Skip(4);
        return true;
    }
    void Skip(std::size_t n) {
        pos_ += n;
        left_ -= n;
    }
    void Fail(const char* field, const std::string& reason) {
        failed_ = true;
        error_ = std::string(field) + ": " + reason;
    }

    const std::uint8_t* pos_;
    std::size_t left_;
    bool failed_ = false;
    std::string error_;
};

// Reads one message of class C from a body; the body's type must be the frame's. With
// `exact` the members must fill the body; without, bytes after them are skipped (a plain
// header of an unregistered code may be followed by members of a class this side does not
// know). On failure returns false and says why in `error`.
template <class C>
bool ReadBody(C& out, std::int32_t frameType, const std::uint8_t* body, std::size_t size,
              bool exact, std::string& error) {
    WireReader reader(body, size);
    Visit(reader, out);
    if (!reader.Ok()) {
        error = reader.Error();
        return false;
    }
    if (out.type != frameType) {
        error = "type: the body's type " + std::to_string(out.type) + " is not the frame's";
        return false;
    }
    if (exact && reader.Left() != 0) {
        error = std::to_string(reader.Left()) + " byte(s) follow the last member";
        return false;
    }
    return true;
}

}  // namespace codec
}  // namespace JM_Message
