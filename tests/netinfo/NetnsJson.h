// A small JSON reader for the output of `ip -j` (iproute2) in the namespace test.
// Strict enough for that output; a parse error gives a null value and a message.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace netnsjson {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> members;

    const Value& operator[](const std::string& key) const {
        static const Value null;
        auto it = members.find(key);
        return it == members.end() ? null : it->second;
    }
    bool Has(const std::string& key) const { return members.count(key) != 0; }
    bool Contains(const std::string& s) const {  // an array of strings holding s
        for (const Value& v : items)
            if (v.kind == Kind::String && v.text == s) return true;
        return false;
    }
};

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    bool Parse(Value& out, std::string& error) {
        if (!ParseValue(out) || (SkipSpace(), pos_ != s_.size())) {
            error = "JSON error at offset " + std::to_string(pos_);
            return false;
        }
        return true;
    }

private:
    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    bool Literal(const char* word) {
        const std::string w(word);
        if (s_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }
    bool ParseValue(Value& v) {
        SkipSpace();
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_];
        if (c == '{') return ParseObject(v);
        if (c == '[') return ParseArray(v);
        if (c == '"') {
            v.kind = Value::Kind::String;
            return ParseString(v.text);
        }
        if (Literal("true")) {
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return true;
        }
        if (Literal("false")) {
            v.kind = Value::Kind::Bool;
            return true;
        }
        if (Literal("null")) return true;
        char* end = nullptr;
        v.number = std::strtod(s_.c_str() + pos_, &end);
        if (end == s_.c_str() + pos_) return false;
        v.kind = Value::Kind::Number;
        pos_ = static_cast<std::size_t>(end - s_.c_str());
        return true;
    }
    bool ParseString(std::string& out) {
        ++pos_;  // opening quote
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            const char e = s_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) return false;
                    const unsigned code = static_cast<unsigned>(
                        std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16));
                    pos_ += 4;
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += e;
                    break;  // \" \\ \/
            }
        }
        return false;
    }
    bool ParseArray(Value& v) {
        v.kind = Value::Kind::Array;
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        for (;;) {
            Value item;
            if (!ParseValue(item)) return false;
            v.items.push_back(std::move(item));
            SkipSpace();
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') return ++pos_, true;
            return false;
        }
    }
    bool ParseObject(Value& v) {
        v.kind = Value::Kind::Object;
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        for (;;) {
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"') return false;
            std::string key;
            if (!ParseString(key)) return false;
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return false;
            ++pos_;
            Value member;
            if (!ParseValue(member)) return false;
            v.members[key] = std::move(member);
            SkipSpace();
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') return ++pos_, true;
            return false;
        }
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

inline bool Parse(const std::string& text, Value& out, std::string& error) {
    return Parser(text).Parse(out, error);
}

}  // namespace netnsjson
