// SPDX-License-Identifier: MIT
// drannel/cassette/load.hpp: load_cassette(), which scripts a mock from a
// cassette. Part of drannel/cassette.hpp, whose conventions hold here.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "detail/parse.hpp"
#include "detail/url.hpp"
#include "options.hpp"
#include "../testing/detail/fake_limits.hpp"
#include "../testing/detail/kit_transport.hpp"
#include "../testing/mock.hpp"

namespace drannel::testing {

// What load_cassette did: ok(), or error() naming the file, the entry and
// what is wrong.
struct cassette_result {
    std::string error;      // empty when the cassette was loaded
    size_t exchanges = 0;   // entries scripted
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

// Scripts m from the cassette at path: each (method, URL) answers with its
// recorded response or fails with its recorded message; a pair recorded
// several times answers in the recorded order, the last answer repeating
// (mock::sequence). With opts.base_url, the URLs recorded against the
// cassette's origin (that of its first entry) are scripted against that
// one instead. Everything is checked before anything is scripted: a file
// that cannot be read, is not JSON, lacks a member or has an unknown one,
// has an unknown version, a body that does not decode or a side file that
// does not match, or needs more than the fake delivers (a header name over
// 127 bytes, a value over 511, more routes than the fake holds: replay such
// a cassette with drannel::testing::cassette) is refused whole, with nothing
// scripted, and error() says "<path>: <where>: <what is wrong>".
inline cassette_result load_cassette(const std::string &path, mock &m, load_options opts = {}) {
    using cassette_detail::entry;
    cassette_result res;
    auto fail = [&](const std::string &what) {
        res.error = path + ": " + what;
        return res;
    };
    return detail::guarded(
        [&]() -> cassette_result {
            std::string base;
            if (!opts.base_url.empty())
                if (std::string p = cassette_detail::base_url_problem(opts.base_url, &base);
                    !p.empty())
                    return fail(p);
            std::string text;
            if (!cassette_detail::read_file(path, &text)) return fail("cannot be read");
            std::vector<entry> entries;
            if (std::string p =
                    cassette_detail::parse_cassette(text, cassette_detail::dir_of(path), &entries);
                !p.empty())
                return fail(p);
            const std::string origin = cassette_detail::recorded_origin(entries);
            for (size_t i = 0; i < entries.size(); i++) {
                entry &e = entries[i];
                if (!base.empty()) e.url = cassette_detail::with_origin(e.url, origin, base);
                const std::string at = "exchanges[" + std::to_string(i) + "].response";
                for (size_t k = 0; k < e.headers.size(); k++) {
                    const std::string w = at + ".headers[" + std::to_string(k) + "]: ";
                    if (e.headers[k].first.size() > detail::fake_name_max)
                        return fail(w + "name longer than " +
                                    std::to_string(detail::fake_name_max) + " bytes");
                    if (e.headers[k].second.size() > detail::fake_value_max)
                        return fail(w + "value longer than " +
                                    std::to_string(detail::fake_value_max) + " bytes");
                }
                std::string b;
                if (!cassette_detail::body_bytes(e.body, &b))
                    return fail(at + ".body.file: " + cassette_detail::base_of(e.body.file) +
                                " cannot be read");
                e.body.bytes = std::move(b);
                e.body.file.clear();
            }
            // Group by pair, in order of first appearance.
            std::vector<std::pair<std::string, std::string>> order;
            std::map<std::pair<std::string, std::string>, std::vector<size_t>> by_pair;
            for (size_t i = 0; i < entries.size(); i++) {
                auto key = std::make_pair(entries[i].method, entries[i].url);
                auto &v2 = by_pair[key];
                if (v2.empty()) order.push_back(key);
                v2.push_back(i);
            }
            // One fake route per exchange: a pair's lone answer, or one
            // answer of its sequence.
            const size_t need = entries.size();
            constexpr size_t fake_limit = detail::fake_route_max;
            if (need + m.fake_routes() > fake_limit)
                return fail("needs " + std::to_string(need) + " routes, and the fake holds " +
                            std::to_string(m.fake_routes()) + " of at most " +
                            std::to_string(fake_limit));
            auto header_text = [](const entry &e) {
                std::string t;
                for (const auto &[n, v] : e.headers) {
                    t += n;
                    t += ": ";
                    t += v;
                    t += '\n';
                }
                return t;
            };
            for (const auto &k : order) {
                const auto &idx = by_pair[k];
                if (idx.size() == 1) {
                    const auto &e = entries[idx[0]];
                    if (e.failed) m.fail(e.method.c_str(), e.url.c_str(), e.error.c_str());
                    else m.reply(e.method.c_str(), e.url.c_str(), e.status, header_text(e), e.body.bytes);
                    continue;
                }
                auto s = m.sequence(k.first.c_str(), k.second.c_str());
                for (size_t i : idx) {
                    const auto &e = entries[i];
                    if (e.failed) s.then_fail(e.error.c_str());
                    else s.then(e.status, header_text(e), e.body.bytes);
                }
            }
            res.exchanges = entries.size();
            return res;
        },
        [&] { return fail("could not be loaded (out of memory)"); });
}

}  // namespace drannel::testing
