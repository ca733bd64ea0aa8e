// SPDX-License-Identifier: MIT
// drannel/cassette/detail/json_meaning.hpp: two JSON bodies compared by
// meaning.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "json.hpp"
#include "../../http/config.hpp"

namespace drannel::testing {

namespace cassette_detail {

// mag (decimal digits, no leading zero) plus d, where |d| < mag.
inline std::string plus_small(std::string mag, int64_t d) {
    const bool sub = d < 0;
    uint64_t v = static_cast<uint64_t>(d);  // |d|, for the least int64_t too
    if (sub) v = ~v + 1;
    int carry = 0;
    for (size_t i = mag.size(); i-- > 0 && (v > 0 || carry != 0);) {
        const int dv = static_cast<int>(v % 10);
        v /= 10;
        int r = mag[i] - '0' + (sub ? -dv - carry : dv + carry);
        carry = 0;
        if (r < 0 || r > 9) {
            carry = 1;
            r += r < 0 ? 10 : -10;
        }
        mag[i] = static_cast<char>('0' + r);
    }
    if (carry) mag.insert(mag.begin(), '1');
    mag.erase(0, std::min(mag.find_first_not_of('0'), mag.size() - 1));
    return mag;
}

// The number a JSON number text stands for, in one form per number: the
// sign, the significant digits and the power of ten of the last of them,
// compared as text, so that no two numbers share a form (no rounding to a
// double: 100000000000000000000001 and ...02 differ, and so do 0.1 and
// 0.10000000000000001). A number is its value, as JSON defines it (RFC
// 8259 has no integer type): "1", "1.0", "1e0" and "10e-1" give "1e0",
// "100" and "1E+2" give "1e2", and zero of either sign gives "0".
inline std::string canonical_number(std::string_view t) {
    const bool neg = !t.empty() && t[0] == '-';
    if (neg) t.remove_prefix(1);
    const size_t e = std::min(t.find_first_of("eE"), t.size());
    const std::string_view mantissa = t.substr(0, e);
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    std::string digits(mantissa.substr(0, dot));
    const std::string_view frac = dot < mantissa.size() ? mantissa.substr(dot + 1) : "";
    digits += frac;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return "0";
    const size_t last = digits.find_last_not_of('0');
    // The texts are in memory: their lengths are far from 10^18.
    const auto adj = static_cast<int64_t>(digits.size() - 1 - last) - static_cast<int64_t>(frac.size());
    digits.erase(last + 1);
    std::string_view ex = e < t.size() ? t.substr(e + 1) : "0";
    const bool ex_neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    ex.remove_prefix(std::min(ex.find_first_not_of('0'), ex.size()));
    std::string power;
    if (ex.size() <= 18) {
        const int64_t p = std::accumulate(ex.begin(), ex.end(), int64_t{0},
                                          [](int64_t a, char c) { return a * 10 + (c - '0'); });
        power = std::to_string((ex_neg ? -p : p) + adj);
    } else {
        // |exponent| >= 10^18 > |adj|: the sign is the exponent's.
        power = (ex_neg ? "-" : "") + plus_small(std::string(ex), ex_neg ? -adj : adj);
    }
    return (neg ? "-" : "") + digits + "e" + power;
}

// Builds a DOM of what a JSON text means: each number becomes a binary
// value holding canonical_number (JSON text never yields a binary value,
// so a number is never taken for a string), objects compare as maps. A
// text that is not JSON, holds an object with a repeated member (servers
// differ on which one counts) or nests deeper than max_depth yields
// nothing.
class meaning_sax : public nlohmann::json_sax<json> {
public:
    static constexpr size_t max_depth = 512;

    explicit meaning_sax(json *root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
    bool number_float(number_float_t, const string_t &text) override { return number(text); }
    bool string(string_t &v) override { return put(std::move(v)); }
    bool binary(binary_t &) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t &k) override {
        if (stack_.back()->contains(k)) return false;
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

private:
    bool number(const std::string &text) {
        const std::string c = canonical_number(text);
        return put(json::binary(std::vector<std::uint8_t>(c.begin(), c.end())));
    }
    // Places v where the text has it; the place, which stays valid while
    // it is open (only the innermost open value grows).
    json *place(json v) {
        if (stack_.empty()) {
            *root_ = std::move(v);
            return root_;
        }
        json &top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json &slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json v) {
        if (stack_.size() >= max_depth) return false;
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json *root_;
    std::vector<json *> stack_;  // the open objects and arrays, innermost last
    std::string key_;            // the member being read of the innermost object
};

// What text means as JSON (see meaning_sax); false when it is none.
inline bool json_meaning(std::string_view text, json *out) {
    meaning_sax sax(out);
    return json::sax_parse(text, &sax);
}

// Two bodies that are the same bytes, or (by_json) both JSON of one
// meaning: objects compare as maps (member order and blanks do not
// matter), numbers by value, exactly (canonical_number).
inline bool same_body(std::string_view a, std::string_view b, bool by_json) {
    if (a == b) return true;
    if (!by_json) return false;
    json ja;
    json jb;
    return json_meaning(a, &ja) && json_meaning(b, &jb) && ja == jb;
}

}  // namespace cassette_detail

}  // namespace drannel::testing
