// A host's own GoogleTest suite, testing its client against the kit's mock
// instead of a server: no network, no port, no process to start.
#include <gtest/gtest.h>

#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"
#include "drannel/testing_gtest.hpp"
#include "greeting.hpp"

namespace dt = drannel::testing;

namespace {

const std::string base = "http://greeter.test";

TEST(Greeting, RetriesWhileBusy) {
    dt::mock m;
    m.sequence("GET", "http://greeter.test/greeting")
        .then(503, "Retry-After: 0\n")
        .then(503)
        .then(200, "Content-Type: text/plain\n", "hello");
    m.expect("GET", "http://greeter.test/greeting").header("Accept", "text/plain").times(3);

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "hello");
    DRANNEL_EXPECT_VERIFIED(m);
}

TEST(Greeting, GivesUpAfterThreeAttempts) {
    dt::mock m;
    m.reply("GET", "http://greeter.test/greeting", 503);
    m.expect("GET", "http://greeter.test/greeting").times(3);

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.attempts, 3);
    DRANNEL_EXPECT_VERIFIED(m);
}

TEST(Greeting, ReportsATransportFailure) {
    dt::mock m;
    m.reply("GET", "http://greeter.test/greeting", 200, "", "hello").fail_after(0, "link down");

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "link down");
    EXPECT_EQ(r.attempts, 1) << "a failure is not retried";
}

TEST(Greeting, CallsNothingElse) {
    dt::mock m;
    m.strict();  // anything unscripted fails, and verify() names it
    m.reply("GET", "http://greeter.test/greeting", 200, "", "hi");

    EXPECT_EQ(greeting::fetch(m.transport(), base).text, "hi");
    EXPECT_EQ(m.journal().size(), 1u);
    DRANNEL_EXPECT_VERIFIED(m);
}

// The session recorded once against the real service (with dt::recorder
// around drannel_http_curl()), replayed offline.
TEST(Greeting, ReplaysARecordedSession) {
    dt::mock m;
    const auto loaded = dt::load_cassette(GREETING_CASSETTE, m);
    ASSERT_TRUE(loaded.ok()) << loaded.error;

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.attempts, 2);
    EXPECT_EQ(r.text, "hello from the recording\n");
    DRANNEL_EXPECT_VERIFIED(m);
}

}  // namespace
