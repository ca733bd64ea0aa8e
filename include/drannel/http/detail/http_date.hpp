// SPDX-License-Identifier: MIT
// drannel/http/detail/http_date.hpp: the IMF-fixdate form of an HTTP-date.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "../config.hpp"

namespace drannel::http {

namespace detail {

inline int two_digits(std::string_view s, std::size_t at) noexcept {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch.
inline std::optional<long long> parse_imf_fixdate(std::string_view s) noexcept {
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' ||
        s[16] != ' ' || s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    const int day = two_digits(s, 5);
    const int yh = two_digits(s, 12);
    const int yl = two_digits(s, 14);
    const long long hh = two_digits(s, 17);
    const long long mm = two_digits(s, 20);
    const long long ss = two_digits(s, 23);
    const std::size_t mon = months.find(s.substr(8, 3));
    if (day < 1 || day > 31 || yh < 0 || yl < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
        ss < 0 || ss > 60 || mon == std::string_view::npos || mon % 3)
        return std::nullopt;
    // Through int, so that no cast is a no-op where size_t is unsigned int.
    const int month = static_cast<int>(mon / 3) + 1;
    const long long days = days_from_civil(yh * 100 + yl, static_cast<unsigned>(month),
                                           static_cast<unsigned>(day));
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

} // namespace detail

} // namespace drannel::http
