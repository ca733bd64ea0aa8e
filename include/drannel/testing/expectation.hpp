// SPDX-License-Identifier: MIT
// drannel/testing/expectation.hpp: the handles of an expectation, a route and a
// sequence (their members are defined in mock.hpp, after the mock whose lock
// they take). Part of drannel/testing.hpp, whose conventions hold here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "detail/matcher.hpp"
#include "detail/route_state.hpp"
#include "fault.hpp"
#include "text_ref.hpp"

namespace drannel::testing {

class mock;

// A condition on the request body made elsewhere (drannel/testing/json.hpp
// makes them from JSON): a test of the body, how the report names it, and,
// when it could not be made, why (the expectation then never counts and
// verify() reports it).
struct body_matcher {
    std::function<bool(std::string_view)> test;
    std::string name;
    std::string problem;
};

// Chained settings of one expectation (see mock::expect). Each call replaces
// the count rule; the matchers add up (all must hold). A handle is valid
// until the mock's reset() or destruction; so are route and sequence handles.
class expectation {
public:
    expectation &times(uint64_t n) { return count(detail::expectation_state::exactly, n); }
    expectation &at_least(uint64_t n) { return count(detail::expectation_state::at_least, n); }
    expectation &at_most(uint64_t n) { return count(detail::expectation_state::at_most, n); }
    expectation &never() { return count(detail::expectation_state::exactly, 0); }

    // A header line named name (case folded, the colon right after it)
    // whose value equals, contains, or satisfies; any one of several lines
    // of that name will do. A name the transport manages (Host,
    // Content-Length, Authorization, Accept-Encoding) is refused: the
    // expectation then never counts and verify() reports it with
    // http::managed_header's message.
    expectation &header(std::string_view name, std::string_view value);
    expectation &header_containing(std::string_view name, std::string_view part);
    expectation &header_if(std::string_view name, std::function<bool(std::string_view)> pred,
                           std::string_view pred_name = {});
    // The request body (empty when it has none).
    expectation &body(std::string_view value);
    expectation &body_containing(std::string_view part);
    expectation &body_if(std::function<bool(std::string_view)> pred,
                         std::string_view pred_name = {});
    // The request body satisfies m (body_json_includes, body_json_at).
    expectation &with(body_matcher bm);
    // The request carries this bearer token (DRANNEL_HTTP_F_BEARER with
    // password == token), compared when the request is served; the
    // expectation keeps one copy, wiped when it goes (reset() or the mock's
    // end), and neither the journal nor any report shows the token: a
    // request with another token, or none, reads "bearer token differs
    // from the expected one". An empty token is refused (verify() says so).
    expectation &bearer(std::string_view token);

private:
    friend class mock;
    expectation(mock *m, detail::expectation_state *s) : m_(m), s_(s) {}
    expectation &count(detail::expectation_state::count_kind k, uint64_t n);
    expectation &add(detail::matcher m);
    mock *m_;
    detail::expectation_state *s_;  // null on an inactive mock
};

// Faults of one route (see mock::reply and the others that script routes).
// A handle of a route that was refused changes nothing.
class route {
public:
    // Every request on the route waits this long (no lock held) before it is
    // served; 0 or less: no pause. A pause that reaches one of the request's
    // own time limits ends there, as the libcurl transport ends a request
    // whose answer comes too late: at the overall limit (timeout_ms) it
    // fails with "Operation timed out after N milliseconds with 0 bytes
    // received", past the stall window (in whole seconds, 61 s by default;
    // none with DRANNEL_HTTP_F_NO_STALL) with "Operation too slow. Less than
    // 1 bytes/sec transferred the last N seconds", both judged
    // error_kind::timeout by the face, as fault::hang counts them. The
    // mock's reset() or end ends a pause at once, failing the request with
    // "mock: delayed request let go by the mock's reset or end".
    route &latency(std::chrono::milliseconds ms);
    // The first n requests are served; every later one fails with -1 and
    // message (default "mock: injected failure"), with no callback made.
    route &fail_after(uint64_t n, std::string_view message = "mock: injected failure");
    // The host's on_body receives at most the first k body bytes; a longer
    // body is cut there and request() returns -1 with "mock: body cut after
    // K bytes" and status 0, as a transfer cut off mid-body does. A body of
    // at most k bytes is delivered whole.
    route &cut_body_after(size_t k);
    // Call n of the route (counted from 1 over every request that reaches
    // it, those that fail included) fails with f, with no callback made; a
    // sequence's answer is not used up by it. Name calls one by one
    // (fail_on(2).fail_on(5)); one named twice takes the last fault given.
    route &fail_on(uint64_t n, fault f = fault("mock: injected failure"));
    // A share of the calls (rate, from 0 to 1) fails with f. Which calls is
    // decided by seed and the call's number alone: a seed fails the same
    // calls in every run, whatever the order of the requesting threads.
    route &fail_rate(double rate, uint64_t seed, fault f = fault("mock: injected failure"));
    // Every call hangs: fault::hang(bound) says how long it is held.
    route &hang(std::chrono::milliseconds bound = fault::default_hang_bound);

protected:
    friend class mock;
    route(mock *m, detail::route_state *s) : m_(m), s_(s) {}
    mock *m_;
    detail::route_state *s_;
};

// A route answering in order; the last answer repeats. Each request takes
// exactly one answer, also under concurrent requests.
class sequence : public route {
public:
    // Appends an answer: status, header text (lines "Name: value" separated
    // by newlines) and body. Returns *this. An answer the fake would not
    // deliver as written (a header name over 127 or a value over 511 bytes)
    // is refused and reported by verify(), as is any other refusal of the
    // fake's scripting; answers that find the fake's table of 256 routes
    // full are reported as one range.
    sequence &then(long status, std::string_view headers = {}, std::string_view body = {});
    // Appends an answer that fails the request with -1 and message (null:
    // the fake's "fake: transport failure").
    sequence &then_fail(const text_ref &message = nullptr);

private:
    friend class mock;
    using route::route;
    // Under the mock's lock: scripts the next answer through script(url), a
    // call of the fake; false when it did not fit or was refused.
    template <class F>
    void add_answer(const char *what, F &&script);
};

}  // namespace drannel::testing
