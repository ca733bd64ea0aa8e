// The first requests of a process, fired from many threads at once, all pass
// through libcurl's one-time global initialisation. Its own program, so that
// nothing has initialised libcurl before.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_curl_common.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

TEST(CurlInitRace, SixteenFirstRequestsAtOnce) {
    testenv::Watchdog wd(60, "init race");
    testenv::WireServer ws;
    const std::string url = ws.url("/first");
    constexpr int kThreads = 16;
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&] {
            curltest::Capture cap;
            drannel_http_request rq = curltest::make("GET", url, &cap);
            {
                std::unique_lock<std::mutex> lk(m);
                ++ready;
                cv.notify_all();
                cv.wait(lk, [&] { return go; });
            }
            const drannel_http *t = drannel_http_curl();
            long code = 0;
            char *err = nullptr;
            int rc = t->request(t->ctx, &rq, &code, &err);
            t->free_buf(t->ctx, err);
            if (rc == 0 && code == 200 && cap.status() == "200" && cap.body == "ok") ++good;
        });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return ready == kThreads; });
        go = true;
    }
    cv.notify_all();
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(good.load(), kThreads);
    EXPECT_EQ(ws.request_count(), static_cast<size_t>(kThreads));
}

} // namespace
