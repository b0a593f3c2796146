/*
 * Turns JSON text into a tree of JsonValue nodes by recursive descent. ParseJson clears the result
 * and runs a Parser over the text; the parser picks a method by the first character of each value,
 * and objects and arrays call back into that choice for their contents. The methods share one read
 * position, which moves only forward, and hand failure up as false, with the error text set where
 * it was found. After a failure the result may hold the part read so far.
 */
#include "host/Json.h"

#include <cmath>
#include <cstdlib>

namespace qxhost {
namespace {

// Lives for one parse: it keeps references to the caller's text and error string, so both must
// outlast it.
class Parser {
public:
    Parser(const std::string& text, std::string& error) : s_(text), error_(error) {}

    // Whitespace is skipped on both sides of the value, and anything after it is an error: "1 2"
    // stops at offset 2.
    bool Document(JsonValue& out) {
        if (s_.size() > kJsonMaxInput) return Fail("file larger than 1 MiB");
        SkipSpace();
        if (!Value(out, 0)) return false;
        SkipSpace();
        if (pos_ != s_.size()) return Fail("text after the value");
        return true;
    }

private:
    // Returns false so that callers can write return Fail(...). The offset is a byte count from 0
    // of the read position, which may already be past the offending character: for a bad escape it
    // is one beyond the escape letter.
    bool Fail(const std::string& what) {
        error_ = "offset " + std::to_string(pos_) + ": " + what;
        return false;
    }
    void SkipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Moves on only when the whole word matches. Near the end of the text compare sees fewer
    // characters and so differs. What follows the word is left to the caller: "truex" matches here
    // and fails at the x.
    bool Literal(const char* word) {
        std::size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }

    bool Value(JsonValue& out, int depth) {
        // The outermost value has depth 0 and each object or array adds one; the bound keeps
        // nested input from using up the call stack.
        if (depth > kJsonMaxDepth) return Fail("nested too deeply");
        if (pos_ >= s_.size()) return Fail("value expected");
        char c = s_[pos_];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out.kind = JsonValue::Kind::String;
            return String(out.text);
        }
        if (Literal("true")) {
            out.kind = JsonValue::Kind::Bool;
            out.boolean = true;
            return true;
        }
        // Only the kind is set, and for null nothing at all: every caller passes a fresh
        // JsonValue, whose initial state supplies the rest.
        if (Literal("false")) {
            out.kind = JsonValue::Kind::Bool;
            return true;
        }
        if (Literal("null")) return true;
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail(std::string("unexpected character '") + c + "'");
    }

    bool Object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Object;
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        // After a comma the loop insists on another name, so {"a":1,} fails; that is why the empty
        // object is handled before it.
        for (;;) {
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("member name expected");
            std::string name;
            if (!String(name)) return false;
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("':' expected");
            ++pos_;
            SkipSpace();
            JsonValue value;
            if (!Value(value, depth + 1)) return false;
            // Members keep their order in the text, and a repeated name is stored again rather
            // than replacing the earlier one.
            out.members.emplace_back(std::move(name), std::move(value));
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return Fail("',' or '}' expected");
        }
    }

    bool Array(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Array;
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipSpace();
            JsonValue value;
            if (!Value(value, depth + 1)) return false;
            out.items.push_back(std::move(value));
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return Fail("',' or ']' expected");
        }
    }

    // Expects a code point up to 0x10FFFF that is no surrogate, which String ensures. For 0x20AC
    // the three-byte branch gives E2 82 AC.
    static void PutUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool Hex4(unsigned& out) {
        // Checked up front so that the loop can read four characters without testing for the end.
        if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
            else return Fail("bad \\u escape");
        }
        return true;
    }

    // Called with the read position on the opening quote; on success it is left just past the
    // closing one. Used for member names as well as values.
    bool String(std::string& out) {
        ++pos_;  // opening quote
        out.clear();
        while (pos_ < s_.size()) {
            // Unsigned, so that bytes of 0x80 and above in UTF-8 text don't compare as negative
            // and get taken for control characters.
            unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return Fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unterminated
            // string.
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(pos_, 2, "\\u") == 0) {
                        pos_ += 2;
                        unsigned low = 0;
                        if (!Hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return Fail("bad surrogate pair");
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                        return Fail("lone surrogate");
                    }
                    PutUtf8(out, cp);
                    break;
                }
                default: return Fail("bad escape");
            }
        }
        return Fail("unterminated string");
    }

    bool Number(JsonValue& out) {
        std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        // Consumes a run of digits and tells whether there was at least one, so "-", "1." and "1e"
        // are all refused.
        auto digits = [&] {
            std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (!digits()) return Fail("digits expected");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return Fail("digits expected after '.'");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return Fail("digits expected in the exponent");
        }
        out.kind = JsonValue::Kind::Number;
        // strtod gets only the characters checked above; given the rest of the text it could take
        // more, such as reading 0x10 as hexadecimal.
        out.number = std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
        // An overflow such as 1e999 comes back from strtod as infinity and is refused here.
        if (!std::isfinite(out.number)) return Fail("number out of range");
        return true;
    }

    const std::string& s_;
    std::string& error_;
    std::size_t pos_ = 0;
};

}  // namespace

// Searches in order, so the first of several equal names wins; nullptr when there is none. The
// pointer refers into this value and is good only while its members stay unchanged.
const JsonValue* JsonValue::Find(const std::string& name) const {
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

// On success error is left as it was, so callers must go by the return value.
bool ParseJson(const std::string& text, JsonValue& out, std::string& error) {
    out = JsonValue{};
    return Parser(text, error).Document(out);
}

}  // namespace qxhost
