/*
 * Turns JSON text into a tree of JsonValue by recursive descent. ParseJson runs a Parser over the
 * text; Value looks at the next byte and hands on to Object, Array, String or Number, and the
 * first two call back into Value for what they hold. All share one cursor, pos_, and one error
 * string. The first failure writes its message with the cursor's offset and returns false through
 * the callers, so a method whose cursor has run past the fault moves it back before it fails.
 */
#include "platform/scenario/Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace platform {
namespace scenario {
namespace {

// A method that reads a construct expects pos_ on its first byte and, on success, leaves it just
// after the last. The text and the error string are held by reference and must outlive the Parser.
class Parser {
public:
    Parser(const std::string& text, std::string& error) : s_(text), error_(error) {}

    bool Document(JsonValue& out) {
        if (s_.size() > kJsonMaxInput) return Fail("file larger than 1 MiB");
        // Editors on some systems start UTF-8 files with a byte-order mark.
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
        SkipSpace();
        if (!Value(out, 0)) return false;
        SkipSpace();
        if (pos_ != s_.size()) return Fail("text after the value");
        return true;
    }

private:
    bool Fail(const std::string& what) {
        error_ = "offset " + std::to_string(pos_) + ": " + what;
        return false;
    }
    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Moves pos_ only on a match, so Value can try one word after another. Nothing checks what
    // follows the word: "truex" yields true, and the caller then refuses the x, as it expects a
    // comma, a closing bracket or the end.
    bool Literal(const char* word) {
        std::size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }

    // `depth` counts the arrays and objects around the value.
    bool Value(JsonValue& out, int depth) {
        // The code below and the methods it calls read s_[pos_] without a test of their own, so
        // this one must come first.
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
        // false and null set no further fields: out must arrive as a fresh JsonValue, whose
        // defaults are Null and false.
        if (Literal("false")) {
            out.kind = JsonValue::Kind::Bool;
            return true;
        }
        if (Literal("null")) return true;
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        // Printable ASCII is quoted as it stands; other bytes are shown in hex so the message
        // stays readable. Where char is signed, a byte from 0x80 up is negative and fails the
        // first comparison.
        if (c > 0x20 && c < 0x7F) return Fail(std::string("unexpected character '") + c + "'");
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
        return Fail(std::string("unexpected byte ") + hex);
    }

    bool Object(JsonValue& out, int depth) {
        // The root has depth 0, so 32 nested levels use depths 0 to 31 and the 33rd is refused.
        // This bounds the recursion and with it the stack.
        if (depth >= kJsonMaxDepth) return Fail("nested too deeply");
        out.kind = JsonValue::Kind::Object;
        std::unordered_set<std::string> seen;
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipSpace();
            // After a comma the loop comes back here, so a trailing comma as in {"a":1,} fails: a
            // closing brace is accepted directly after the opening one or after a value.
            if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("member name expected");
            std::string name;
            const std::size_t namePos = pos_;
            if (!String(name)) return false;
            // A repeated name would leave it to chance which of the two values counts.
            if (!seen.insert(name).second) {
                pos_ = namePos;
                return Fail("member \"" + name + "\" repeated");
            }
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("':' expected");
            ++pos_;
            SkipSpace();
            JsonValue value;
            if (!Value(value, depth + 1)) return false;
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
        if (depth >= kJsonMaxDepth) return Fail("nested too deeply");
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

    // Splits a code point into groups of six bits behind a lead byte that tells the length. 0x20AC
    // gives E2 82 AC: 0x20AC >> 12 is 2, the next six bits are 0x02 and the last six 0x2C.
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

    // The four hex digits of a \u escape; null, or what is wrong with them.
    const char* Hex4(unsigned& out) {
        // A failure may leave pos_ among the digits; String puts it back on the backslash before
        // it reports.
        if (pos_ + 4 > s_.size()) return "short \\u escape";
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<unsigned>(c - 'A' + 10);
            else
                return "bad \\u escape";
        }
        return nullptr;
    }

    // One multi-byte UTF-8 sequence at pos_, copied to `out`; false for a malformed one
    // (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
    bool Utf8Sequence(std::string& out) {
        const unsigned char lead = static_cast<unsigned char>(s_[pos_]);
        int extra = 0;
        unsigned cp = 0;
        unsigned min = 0;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII, and F5
        // upwards would exceed U+10FFFF. min is the smallest code point that needs this length.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, cp = lead & 0x1Fu, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, cp = lead & 0x0Fu, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, cp = lead & 0x07u, min = 0x10000;
        } else {
            return false;
        }
        if (pos_ + 1 + static_cast<std::size_t>(extra) > s_.size()) return false;
        for (int i = 1; i <= extra; ++i) {
            const unsigned char c =
                static_cast<unsigned char>(s_[pos_ + static_cast<std::size_t>(i)]);
            if ((c & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // E0 80 AF decodes to 0x2F, below its min of 0x800, and is refused as overlong. F4 90 80
        // 80 decodes to 0x110000, past the last code point. pos_ has not moved yet, so the message
        // names the lead byte.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.append(s_, pos_, static_cast<std::size_t>(extra) + 1);
        pos_ += static_cast<std::size_t>(extra) + 1;
        return true;
    }

    bool String(std::string& out) {
        ++pos_;  // opening quote
        out.clear();
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) {
                --pos_;
                return Fail("control character in a string");
            }
            if (c >= 0x80) {
                --pos_;
                if (!Utf8Sequence(out)) return Fail("invalid UTF-8 in a string");
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= s_.size()) break;
            // Escape errors name the offset of their backslash.
            const std::size_t escapeAt = pos_ - 1;
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    const char* problem = Hex4(cp);
                    if (problem == nullptr && cp >= 0xD800 && cp < 0xDC00 &&
                        s_.compare(pos_, 2, "\\u") == 0) {
                        pos_ += 2;
                        unsigned low = 0;
                        problem = Hex4(low);
                        if (problem == nullptr && (low < 0xDC00 || low > 0xDFFF))
                            problem = "bad surrogate pair";
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (problem == nullptr && cp >= 0xD800 && cp <= 0xDFFF) {
                        problem = "lone surrogate";
                    }
                    if (problem != nullptr) {
                        pos_ = escapeAt;
                        return Fail(problem);
                    }
                    PutUtf8(out, cp);
                    break;
                }
                default:
                    pos_ = escapeAt;
                    return Fail("bad escape");
            }
        }
        return Fail("unterminated string");
    }

    bool Number(JsonValue& out) {
        std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        // Refuses "01" and "-01", while "0", "0.5" and "0e1" go on.
        if (pos_ + 1 < s_.size() && s_[pos_] == '0' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9')
            return Fail("number with a leading zero");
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
        // strtod gets a copy of just the checked characters, so other forms it knows, such as hex,
        // inf or nan, cannot reach it. On overflow it returns infinity, which is how 1e999 comes
        // to be refused below.
        out.number = std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
        if (!std::isfinite(out.number)) return Fail("number out of range");
        return true;
    }

    const std::string& s_;
    std::string& error_;
    std::size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(const std::string& name) const {
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

bool ParseJson(const std::string& text, JsonValue& out, std::string& error) {
    // Parsing goes into a local value so that a failure leaves out as Null instead of half filled.
    // error is written on failure only.
    JsonValue value;
    const bool ok = Parser(text, error).Document(value);
    out = ok ? std::move(value) : JsonValue{};
    return ok;
}

}  // namespace scenario
}  // namespace platform
