/* SPDX-License-Identifier: MIT */
// A strict JSON reader for the fuzz targets (RFC 8259): one value, nothing
// after it, strings without raw control bytes and, unless told otherwise,
// only well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). It keeps what it read so that a target can compare members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jcheck {

// Length of the well-formed UTF-8 sequence at s (at most n bytes), 0 if none.
inline size_t utf8_seq(const unsigned char *s, size_t n) {
    if (n == 0) return 0;
    const unsigned c = s[0];
    if (c < 0x80) return 1;
    // The lead byte fixes the length. C0 and C1 are left out because they could only start
    // overlong forms of values below 0x80, F5 and up because they would pass U+10FFFF, and 80 to
    // BF because they are continuation bytes.
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads s[1] to s[len - 1]; a sequence cut off by the end of
    // the text counts as malformed.
    if (n < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms that the lead byte alone does not show: E0 80 80 decodes to 0, which is below
    // 0x800. Two-byte forms need no test, since C2 80 already gives 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
    // ED A0 80 would decode to D800, a surrogate half.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    // F4 is a valid lead only up to F4 8F BF BF; F4 90 80 80 gives 0x110000.
    if (cp > 0x10FFFF) return 0;
    return len;
}

// Steps from sequence to sequence; a length of 0 has to end the loop, as i would no longer
// advance. An empty string is valid.
inline bool valid_utf8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        const size_t k = utf8_seq(p + i, s.size() - i);
        if (!k) return false;
        i += k;
    }
    return true;
}

// One parsed value; kind tells which of the other fields count. keys[i] belongs to members[i], and
// a repeated name is kept as a further pair, so a lookup has to choose which one it wants.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    std::string text;  // number as written, or the decoded string
    std::vector<Value> items;
    std::vector<std::string> keys;  // object member names, in order
    std::vector<Value> members;     // object member values, in order
};

// Recursive descent over s_ with a single cursor, i_, which never moves back: a failed step leaves
// it where it stopped, so the whole parse must fail. The text is held by reference and must
// outlive the reader.
class Reader {
public:
    Reader(const std::string &s, bool utf8) : s_(s), utf8_(utf8) {}

    // Expects a freshly made out, because strings, items and members are appended to what it holds
    // and null sets no kind. After a false return out may be partly filled.
    bool parse(Value &out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        return i_ == s_.size();
    }

private:
    const std::string &s_;
    bool utf8_;
    size_t i_ = 0;

    bool more() const { return i_ < s_.size(); }
    // Call only when more() is true. The cast keeps bytes from 0x80 up positive, so the range
    // comparisons work where char is signed.
    unsigned char at() const { return static_cast<unsigned char>(s_[i_]); }
    void ws() {
        while (more() && (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r')) i_++;
    }
    // Does not look at what follows the word: in "nullx" the x is left for the caller, which finds
    // neither a separator nor the end and fails.
    bool lit(const char *w) {
        for (size_t k = 0; w[k]; k++, i_++)
            if (!more() || s_[i_] != w[k]) return false;
        return true;
    }
    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Relies on string() to have ruled out surrogates. For example, U+20AC takes the three-byte
    // branch and becomes E2 82 AC.
    static void put_utf8(std::string &o, uint32_t cp) {
        if (cp < 0x80) {
            o.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            o.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            o.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            o.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            o.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            o.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            o.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // Takes exactly four hex digits of either case, after the backslash and u have been consumed:
    // 00e9 gives 0xE9.
    bool u4(uint32_t &cp) {
        cp = 0;
        for (int k = 0; k < 4; k++, i_++) {
            if (!more()) return false;
            const int h = hex(at());
            if (h < 0) return false;
            cp = cp * 16 + static_cast<uint32_t>(h);
        }
        return true;
    }
    bool string(std::string &o) {
        if (!more() || at() != '"') return false;
        i_++;
        for (;;) {
            if (!more()) return false;
            const unsigned char c = at();
            if (c == '"') {
                i_++;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                i_++;
                if (!more()) return false;
                const char e = s_[i_++];
                switch (e) {
                case '"': o.push_back('"'); break;
                case '\\': o.push_back('\\'); break;
                case '/': o.push_back('/'); break;
                case 'b': o.push_back('\b'); break;
                case 'f': o.push_back('\f'); break;
                case 'n': o.push_back('\n'); break;
                case 'r': o.push_back('\r'); break;
                case 't': o.push_back('\t'); break;
                case 'u': {
                    uint32_t cp;
                    if (!u4(cp)) return false;
                    // A high half must be followed at once by an escaped low half. D83D DE00 gives
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo;
                        if (!lit("\\u") || !u4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    put_utf8(o, cp);
                    break;
                }
                default: return false;
                }
                continue;
            }
            // With utf8_ off, high bytes are copied one at a time, unchecked.
            if (c < 0x80 || !utf8_) {
                o.push_back(static_cast<char>(c));
                i_++;
                continue;
            }
            const size_t k = utf8_seq(reinterpret_cast<const unsigned char *>(s_.data()) + i_,
                                      s_.size() - i_);
            if (!k) return false;
            o.append(s_, i_, k);
            i_ += k;
        }
    }
    bool digits() {
        const size_t b = i_;
        while (more() && at() >= '0' && at() <= '9') i_++;
        return i_ > b;
    }
    bool number(std::string &o) {
        const size_t b = i_;
        if (more() && at() == '-') i_++;
        if (!more()) return false;
        // A leading zero stands alone: for "01" the number ends after the 0, and the caller then
        // fails on the 1.
        if (at() == '0') {
            i_++;
        } else if (!digits()) {
            return false;
        }
        if (more() && at() == '.') {
            i_++;
            if (!digits()) return false;
        }
        if (more() && (at() == 'e' || at() == 'E')) {
            i_++;
            if (more() && (at() == '+' || at() == '-')) i_++;
            if (!digits()) return false;
        }
        // Kept as written, so 1.0 and 1e0 compare as different texts.
        o.assign(s_, b, i_ - b);
        return true;
    }
    bool value(Value &v, int depth) {
        // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays are accepted
        // if the innermost is empty, and a value inside that one is refused.
        if (depth > 64 || !more()) return false;
        const unsigned char c = at();
        if (c == '{') {
            v.kind = Value::Object;
            i_++;
            ws();
            // The empty object is accepted only here; after a comma the loop insists on a key, so
            // {"a":1,} fails.
            if (more() && at() == '}') {
                i_++;
                return true;
            }
            for (;;) {
                ws();
                std::string key;
                if (!string(key)) return false;
                ws();
                if (!more() || at() != ':') return false;
                i_++;
                ws();
                Value m;
                if (!value(m, depth + 1)) return false;
                v.keys.push_back(std::move(key));
                v.members.push_back(std::move(m));
                ws();
                if (!more()) return false;
                if (at() == ',') {
                    i_++;
                    continue;
                }
                if (at() != '}') return false;
                i_++;
                return true;
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            i_++;
            ws();
            if (more() && at() == ']') {
                i_++;
                return true;
            }
            for (;;) {
                ws();
                Value e;
                // After a trailing comma this call meets the closing bracket, tries it as a number
                // and fails.
                if (!value(e, depth + 1)) return false;
                v.items.push_back(std::move(e));
                ws();
                if (!more()) return false;
                if (at() == ',') {
                    i_++;
                    continue;
                }
                if (at() != ']') return false;
                i_++;
                return true;
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            return string(v.text);
        }
        if (c == 't') {
            v.kind = Value::Bool;
            v.b = true;
            return lit("true");
        }
        if (c == 'f') {
            v.kind = Value::Bool;
            return lit("false");
        }
        if (c == 'n') return lit("null");
        // Whatever starts no other kind ends up here, and number() refuses it unless it begins
        // with a minus sign or a digit.
        v.kind = Value::Number;
        return number(v.text);
    }
};

// Parses s as one JSON text; utf8 false lets raw bytes 0x80-0xFF through
// strings unchecked (for texts built from bytes that are not UTF-8).
inline bool parse(const std::string &s, Value &out, bool utf8 = true) {
    Reader r(s, utf8);
    return r.parse(out);
}

} // namespace jcheck
