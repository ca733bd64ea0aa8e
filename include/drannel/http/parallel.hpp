// SPDX-License-Identifier: MIT
/*
 * drannel/http/parallel.hpp: many requests at once from C++, over a bounded
 * set of worker threads that the caller's object owns. Header-only, on
 * drannel/http.hpp alone; the library itself still creates no thread.
 *
 * Conventions
 *  1. The set. `parallel fan(t, n)` starts n worker threads (at least one)
 *     that send requests through transport t; at most n requests are in
 *     flight at any moment, one per worker. The workers live as long as the
 *     object: destroying it stops what runs and waits for every worker.
 *  2. Requests. A run takes a range whose elements are request_builder (sent
 *     with the run's shared options) or job (a builder with its own
 *     options), or a count and a callable that makes the i-th of them on a
 *     worker, so that only the requests in flight exist at once.
 *  3. Results. Each request's result is what transport::request(builder,
 *     options) returns for it alone (retries, limits, keep-alive and the
 *     body cap included), except where a stop or an exception says
 *     otherwise (4, 5). run() returns them in input order; each() hands each
 *     one to the caller's callback as it completes, so that no more bodies
 *     are held at once than there are workers.
 *  4. Stopping. A std::stop_token (or each()'s callback asking to stop)
 *     stops the run: a request not yet started is not started (its result is
 *     the error stopped, "stopped before it started"); one in flight is
 *     stopped at its next header or body piece, and a retry's wait between
 *     two tries ends at once (the result: stopped, "stopped by a stop
 *     request", with the status when one had arrived). A request waiting on
 *     a silent peer is bounded by its own time limits, as without the set:
 *     the transport calls back only when bytes arrive.
 *  5. Exceptions. Built with exceptions, one thrown on a worker (by the
 *     callable making a request, by a range's element, by a retry policy's
 *     or a meter's function) never leaves the worker: it becomes that
 *     request's result, no_memory for std::bad_alloc, refused ("the maker
 *     threw: ...") when nothing was sent yet, stopped ("a handler threw:
 *     ...") when the exchange had begun. An exception from each()'s callback
 *     stops the run and is rethrown by each() once every worker is idle.
 *     Without exceptions nothing is caught.
 *  6. Threads and memory. The workers, the result vector of run() and the
 *     copy of a retry policy made for each try use operator new (with
 *     exceptions, std::bad_alloc and std::system_error reach the caller of
 *     the constructor or of run(); without, they end the program). One run
 *     at a time: a second caller of run() or each() waits for the first.
 *     The options' retry policy is read by several workers at once, so its
 *     functions (now, sleep, random) must be safe to call from several
 *     threads; a progress meter counts one request, so shared options
 *     holding one are refused (give each job its own).
 */
#ifndef DRANNEL_HTTP_PARALLEL_HPP
#define DRANNEL_HTTP_PARALLEL_HPP

#include "../http.hpp"

#if defined(DRANNEL_HTTP_HPP)

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <ranges>
#include <stop_token>
#include <thread>
#include <vector>

namespace drannel::http {

// One request and the options it goes out with, for a run whose requests
// differ in more than their builders.
struct job {
    request_builder request;
    options opts;
};

namespace detail {

// A worker's own transport record: it passes every request on to the set's
// transport, with trampolines that look at the run's stop flag before each
// callback of the caller's, and notes what a stopped request had received.
struct parallel_lane {
    drannel_http record{};               // ctx is this lane
    const drannel_http *inner = nullptr; // the set's transport
    const std::atomic<bool> *stop = nullptr;
    // The callbacks of the exchange under way, replaced in the record sent on.
    int (*on_header)(void *, const char *, const char *) = nullptr;
    int (*on_body)(void *, const void *, std::size_t) = nullptr;
    void *user = nullptr;
    bool cancelled = false; // the stop ended the current request
    bool begun = false;     // the current request reached the transport
    long status = 0;        // its last ":status", 0 before one
    std::thread thread;

    bool stopping() const noexcept { return stop->load(std::memory_order_relaxed); }

    static int header(void *ctx, const char *name, const char *value) noexcept {
        auto *l = static_cast<parallel_lane *>(ctx);
        if (name && name[0] == ':' && is_status(name) && value) l->status = std::strtol(value, nullptr, 10);
        if (l->stopping()) {
            l->cancelled = true;
            return 1;
        }
        return l->on_header(l->user, name, value);
    }
    static int body(void *ctx, const void *data, std::size_t n) noexcept {
        auto *l = static_cast<parallel_lane *>(ctx);
        if (l->stopping()) {
            l->cancelled = true;
            return 1;
        }
        return l->on_body(l->user, data, n);
    }
    static int request(void *ctx, const drannel_http_request *rq, long *code, char **err) noexcept {
        auto *l = static_cast<parallel_lane *>(ctx);
        if (l->stopping()) {
            *code = 0;
            *err = nullptr;
            l->cancelled = true;
            return -1;
        }
        l->begun = true;
        // What the transport would refuse goes to it unchanged.
        if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE)
            return l->inner->request(l->inner->ctx, rq, code, err);
        drannel_http_request copy;
        std::memcpy(&copy, rq, sizeof copy);
        copy.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        l->on_header = rq->on_header;
        l->on_body = rq->on_body;
        l->user = rq->user;
        copy.on_header = rq->on_header ? header : nullptr;
        copy.on_body = rq->on_body ? body : nullptr;
        copy.user = l;
        return l->inner->request(l->inner->ctx, &copy, code, err);
    }
    static void free_buf(void *ctx, void *p) noexcept {
        const auto *l = static_cast<parallel_lane *>(ctx);
        if (l->inner->free_buf) l->inner->free_buf(l->inner->ctx, p);
    }
};

// "prefix" and what an exception says, cut to what an error holds.
inline error thrown(error_kind kind, std::string_view prefix, std::string_view what, long status) noexcept {
    char text[error::max_message + 1];
    std::size_t n = prefix.copy(text, error::max_message);
    n += what.copy(text + n, error::max_message - n);
    return error(kind, std::string_view(text, n), status);
}

template <class T>
inline constexpr bool job_like = std::is_same_v<std::remove_cvref_t<T>, request_builder> ||
                                 std::is_same_v<std::remove_cvref_t<T>, job>;

} // namespace detail

// A fixed set of worker threads that send requests through one transport,
// at most as many at once as there are workers. See the conventions above.
//   http::parallel fan(http::curl(), 8);
//   std::vector<http::request_builder> reqs = ...;
//   auto results = fan.run(reqs, {.body_cap = 1 << 20});   // in input order
//   fan.each(reqs, [](std::size_t i, http::result<http::response> r) { ... });
class parallel {
public:
    // Starts `in_flight` workers (0 is taken as 1) on transport t. A
    // transport record that is unusable makes every request the error
    // refused "no transport", as transport::request does.
    parallel(transport t, std::size_t in_flight) : t_(t), n_(in_flight ? in_flight : 1) {
        lanes_ = std::make_unique<detail::parallel_lane[]>(n_);
        for (std::size_t i = 0; i < n_; i++) {
            detail::parallel_lane &l = lanes_[i];
            l.record.struct_size = DRANNEL_HTTP_SIZE;
            l.record.abi = DRANNEL_HTTP_ABI;
            l.record.ctx = &l;
            l.record.request = detail::parallel_lane::request;
            l.record.free_buf = detail::parallel_lane::free_buf;
            l.inner = t_.get();
            l.stop = &stop_;
        }
#if DRANNEL_HTTP_EXCEPTIONS
        try {
            for (std::size_t i = 0; i < n_; i++) lanes_[i].thread = std::thread([this, i] { work(lanes_[i]); });
        } catch (...) {
            close();
            throw;
        }
#else
        for (std::size_t i = 0; i < n_; i++) lanes_[i].thread = std::thread([this, i] { work(lanes_[i]); });
#endif
    }
    parallel(const parallel &) = delete;
    parallel &operator=(const parallel &) = delete;
    // Waits for every worker (a run of this set cannot be under way: run()
    // and each() return only when their workers are idle).
    ~parallel() { close(); }

    // The most requests in flight at once: the number of workers.
    std::size_t in_flight() const noexcept { return n_; }
    const transport &target() const noexcept { return t_; }

    // Every request of the range, in input order: element i's result at i.
    template <std::ranges::input_range R>
        requires detail::job_like<std::ranges::range_reference_t<R>>
    std::vector<result<response>> run(R &&requests, const options &shared = {}, std::stop_token stop = {}) {
        std::vector<result<response>> out;
        if constexpr (std::ranges::sized_range<R>) out.resize(static_cast<std::size_t>(std::ranges::size(requests)));
        range_source<R> src(requests);
        store_sink sink{out, std::ranges::sized_range<R>};
        go(src, sink, shared, stop);
        rethrow();
        return out;
    }
    // n requests, the i-th made by make(i) (returning a request_builder or a
    // job) on a worker when it is its turn, in order of i.
    template <class Make>
        requires(std::is_invocable_v<Make &, std::size_t> &&
                 detail::job_like<std::invoke_result_t<Make &, std::size_t>>)
    std::vector<result<response>> run(std::size_t n, Make &&make, const options &shared = {},
                                      std::stop_token stop = {}) {
        std::vector<result<response>> out(n);
        made_source<std::remove_reference_t<Make>> src{make, n};
        store_sink sink{out, true};
        go(src, sink, shared, stop);
        rethrow();
        return out;
    }

    // Every request of the range, each result handed to on_result(index,
    // result<response>&&) as soon as it is complete, one call at a time, on
    // the worker that made the request (which starts no other request until
    // the call returns, so no more results exist at once than there are
    // workers). A stop token's stop still delivers a result per request
    // (stopped for those not finished); on_result returning false or
    // control::stop (or, with exceptions, throwing) stops the run and no
    // further call follows. on_result must not start a run of this same set
    // (the set runs one at a time: that run would wait for this one).
    template <std::ranges::input_range R, class OnResult>
        requires detail::job_like<std::ranges::range_reference_t<R>>
    void each(R &&requests, OnResult &&on_result, const options &shared = {}, std::stop_token stop = {}) {
        range_source<R> src(requests);
        stream_sink<std::remove_reference_t<OnResult>> sink{on_result};
        go(src, sink, shared, stop);
        rethrow();
    }
    template <class Make, class OnResult>
        requires(std::is_invocable_v<Make &, std::size_t> &&
                 detail::job_like<std::invoke_result_t<Make &, std::size_t>>)
    void each(std::size_t n, Make &&make, OnResult &&on_result, const options &shared = {},
              std::stop_token stop = {}) {
        made_source<std::remove_reference_t<Make>> src{make, n};
        stream_sink<std::remove_reference_t<OnResult>> sink{on_result};
        go(src, sink, shared, stop);
        rethrow();
    }

private:
    // What a worker holds of the request it took: a pointer into the
    // caller's range, or the element itself when the range makes its
    // elements (or the callable made it).
    struct item {
        const request_builder *rb = nullptr;
        const options *opts = nullptr; // null: the shared options
        std::optional<request_builder> own_rb;
        std::optional<job> own_job;
        std::optional<error> failed; // making it failed

        template <class T>
        void refer(const T &x) noexcept {
            if constexpr (std::is_same_v<std::remove_cvref_t<T>, job>) {
                rb = &x.request;
                opts = &x.opts;
            } else {
                rb = &x;
            }
        }
        template <class T>
        void keep(T &&x) {
            if constexpr (std::is_same_v<std::remove_cvref_t<T>, job>) {
                own_job.emplace(std::forward<T>(x));
                refer(*own_job);
            } else {
                own_rb.emplace(std::forward<T>(x));
                refer(*own_rb);
            }
        }
    };

    // Elements of a range, taken in order under a lock.
    template <class R>
    struct range_source {
        using ref = std::ranges::range_reference_t<R>;
        explicit range_source(R &r) : it(std::ranges::begin(r)), end(std::ranges::end(r)) {}
        std::mutex m;
        std::ranges::iterator_t<R> it;
        std::ranges::sentinel_t<R> end;
        std::size_t next = 0;
        bool broken = false; // advancing threw: the range ends there

        // The next index into i, and its element unless the run stops. An
        // element that throws is that request's failure, and the range goes
        // on past it.
        bool take(std::size_t &i, item &x, bool stopping) {
            const std::lock_guard<std::mutex> lk(m);
            if (broken || it == end) return false;
            i = next++;
            if (!stopping)
                guarded(x, [&] {
                    if constexpr (std::is_lvalue_reference_v<ref>)
                        x.refer(*it);
                    else
                        x.keep(*it);
                });
            item past;
            guarded(past, [&] { ++it; });
            broken = past.failed.has_value();
            return true;
        }
    };

    // make(0) to make(n - 1), each made by the worker that takes it.
    template <class Make>
    struct made_source {
        Make &make;
        std::size_t n;
        std::atomic<std::size_t> next{0};

        bool take(std::size_t &i, item &x, bool stopping) {
            i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return false;
            if (!stopping) guarded(x, [&] { x.keep(std::invoke(make, i)); });
            return true;
        }
    };

    // Runs f; with exceptions, one it throws becomes the item's failure.
    template <class F>
    static void guarded(item &x, F &&f) {
#if DRANNEL_HTTP_EXCEPTIONS
        try {
            std::forward<F>(f)();
        } catch (const std::bad_alloc &) {
            x.failed = error(error_kind::no_memory, "out of memory");
        } catch (const std::exception &e) {
            x.failed = detail::thrown(error_kind::refused, "the maker threw: ", e.what(), 0);
        } catch (...) {
            x.failed = error(error_kind::refused, "the maker threw an exception");
        }
#else
        (void)x;
        std::forward<F>(f)();
#endif
    }

    // run(): results stored by index.
    struct store_sink {
        store_sink(std::vector<result<response>> &o, bool all) noexcept : out(o), sized(all) {}
        std::vector<result<response>> &out;
        bool sized; // out holds every index already
        std::mutex m;

        bool deliver(parallel &, std::size_t i, result<response> &&r) {
            if (sized) {
                out[i] = std::move(r);
                return true;
            }
            const std::lock_guard<std::mutex> lk(m);
            if (i >= out.size()) out.resize(i + 1);
            out[i] = std::move(r);
            return true;
        }
    };

    // each(): results handed to the caller's callback, one call at a time.
    template <class F>
    struct stream_sink {
        explicit stream_sink(F &fn) noexcept : f(fn) {}
        F &f;
        std::mutex m;
        bool quit = false; // the callback stopped the run (or threw)

        bool deliver(parallel &p, std::size_t i, result<response> &&r) {
            const std::lock_guard<std::mutex> lk(m);
            if (quit) return false;
            bool go_on = true;
#if DRANNEL_HTTP_EXCEPTIONS
            try {
                go_on = call(i, std::move(r));
            } catch (...) {
                p.keep_exception(std::current_exception());
                go_on = false;
            }
#else
            (void)p;
            go_on = call(i, std::move(r));
#endif
            if (!go_on) quit = true;
            return go_on;
        }
        bool call(std::size_t i, result<response> &&r) {
            using R = std::invoke_result_t<F &, std::size_t, result<response> &&>;
            if constexpr (std::is_void_v<R>) {
                std::invoke(f, i, std::move(r));
                return true;
            } else {
                return detail::stop_code(std::invoke(f, i, std::move(r))) == 0;
            }
        }
    };

    // What the workers share during one run.
    template <class Source, class Sink>
    struct batch {
        Source &src;
        Sink &sink;
        const options &shared;

        static void work(void *self, parallel &p, detail::parallel_lane &l) {
            auto *b = static_cast<batch *>(self);
            for (;;) {
                item x;
                std::size_t i = 0;
                if (!b->src.take(i, x, p.stopping())) return;
                result<response> r = p.one(l, x, b->shared);
                if (!b->sink.deliver(p, i, std::move(r))) p.request_stop();
            }
        }
    };

    // One request on lane l: what transport::request returns for it, through
    // the lane's record, then what the stop and the transport's refusals make
    // of it.
    result<response> one(detail::parallel_lane &l, const item &x, const options &shared) {
        if (x.failed) return unexpected<error>(*x.failed);
        if (!x.rb) return fail(error_kind::stopped, "stopped before it started");
        if (!x.opts && shared.progress)
            return fail(error_kind::refused, "a progress meter cannot be shared by parallel requests");
        if (!detail::transport_ok(l.inner)) return fail(error_kind::refused, "no transport");
        l.cancelled = false;
        l.begun = false;
        l.status = 0;
#if DRANNEL_HTTP_EXCEPTIONS
        try {
            return exchange(l, *x.rb, x.opts ? *x.opts : shared);
        } catch (const std::bad_alloc &) {
            return fail(error_kind::no_memory, "out of memory", l.status);
        } catch (const std::exception &e) {
            return unexpected<error>(l.begun ? detail::thrown(error_kind::stopped, "a handler threw: ", e.what(), l.status)
                                             : detail::thrown(error_kind::refused, "the maker threw: ", e.what(), 0));
        } catch (...) {
            return l.begun ? fail(error_kind::stopped, "a handler threw an exception", l.status)
                           : fail(error_kind::refused, "the maker threw an exception");
        }
#else
        return exchange(l, *x.rb, x.opts ? *x.opts : shared);
#endif
    }

    result<response> exchange(detail::parallel_lane &l, const request_builder &rb, const options &o) {
        options use = o;
        std::optional<retry_policy> stoppable;
        if (o.retry) {
            // The same policy, but a wait between two tries ends at the stop.
            stoppable.emplace(*o.retry);
            stoppable->sleep = [this, &l, mine = o.retry](std::chrono::milliseconds d) {
                if (l.stopping()) return;
                if (mine->sleep)
                    mine->sleep(d);
                else
                    pause(d);
            };
            use.retry = &*stoppable;
        }
        result<response> r = transport(&l.record).request(rb, use);
        if (l.cancelled) return fail(error_kind::stopped, "stopped by a stop request", l.status);
        // The transport's refusals, told apart as request() on it tells them.
        if (!r && r.error().kind() == error_kind::transport && detail::refusal_text(l.inner, r.error().message()))
            return fail(error_kind::refused, r.error().message(), r.error().status());
        return r;
    }

    // Sleeps d, or until the run stops.
    void pause(std::chrono::milliseconds d) {
        using clock = std::chrono::steady_clock;
        // In steps a time point can hold, for a wait as long as the type says.
        constexpr std::chrono::milliseconds step = std::chrono::hours(24);
        std::unique_lock<std::mutex> lk(m_);
        while (d > std::chrono::milliseconds::zero() && !stopping()) {
            const std::chrono::milliseconds now_step = std::min(d, step);
            const clock::time_point start = clock::now();
            pause_.wait_until(lk, start + now_step, [this] { return stopping(); });
            d -= std::min(d, std::chrono::ceil<std::chrono::milliseconds>(clock::now() - start));
        }
    }

    bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void request_stop() noexcept {
        stop_.store(true, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> lk(m_);
        pause_.notify_all();
    }

#if DRANNEL_HTTP_EXCEPTIONS
    void keep_exception(std::exception_ptr e) noexcept {
        const std::lock_guard<std::mutex> lk(m_);
        if (!caught_) caught_ = std::move(e);
    }
#endif
    void rethrow() {
#if DRANNEL_HTTP_EXCEPTIONS
        std::exception_ptr e;
        {
            const std::lock_guard<std::mutex> lk(m_);
            e = std::exchange(caught_, nullptr);
        }
        if (e) std::rethrow_exception(e);
#endif
    }

    // Hands one run to every worker and waits until all are idle again.
    template <class Source, class Sink>
    void go(Source &src, Sink &sink, const options &shared, std::stop_token stop) {
        const std::lock_guard<std::mutex> one_run(run_m_);
        batch<Source, Sink> b{src, sink, shared};
        stop_.store(false, std::memory_order_relaxed);
        // Runs at once when stop was requested already: then nothing starts.
        const std::stop_callback on_stop(stop, [this] { request_stop(); });
        {
            const std::lock_guard<std::mutex> lk(m_);
            work_ = &batch<Source, Sink>::work;
            batch_ = &b;
            busy_ = n_;
            generation_++;
        }
        wake_.notify_all();
        std::unique_lock<std::mutex> lk(m_);
        done_.wait(lk, [this] { return busy_ == 0; });
        work_ = nullptr;
        batch_ = nullptr;
    }

    // A worker: waits for a run, works on it until its source is empty, and
    // says so; ends when the set closes.
    void work(detail::parallel_lane &l) {
        std::size_t seen = 0;
        for (;;) {
            void (*w)(void *, parallel &, detail::parallel_lane &) = nullptr;
            void *b = nullptr;
            {
                std::unique_lock<std::mutex> lk(m_);
                wake_.wait(lk, [&] { return closing_ || generation_ != seen; });
                if (closing_) return;
                seen = generation_;
                w = work_;
                b = batch_;
            }
#if DRANNEL_HTTP_EXCEPTIONS
            // Only the sink's own storage can throw here (a result vector
            // that cannot grow): the run stops and run() rethrows it.
            try {
                w(b, *this, l);
            } catch (...) {
                keep_exception(std::current_exception());
                request_stop();
            }
#else
            w(b, *this, l);
#endif
            const std::lock_guard<std::mutex> lk(m_);
            if (--busy_ == 0) done_.notify_all();
        }
    }

    void close() noexcept {
        {
            const std::lock_guard<std::mutex> lk(m_);
            closing_ = true;
        }
        request_stop();
        wake_.notify_all();
        for (std::size_t i = 0; i < n_; i++)
            if (lanes_[i].thread.joinable()) lanes_[i].thread.join();
    }

    transport t_;
    std::size_t n_;
    std::unique_ptr<detail::parallel_lane[]> lanes_;
    std::atomic<bool> stop_{false}; // the current run stops
    std::mutex run_m_;              // one run at a time
    std::mutex m_;                  // guards what follows
    std::condition_variable wake_;  // a run begins, or the set closes
    std::condition_variable done_;  // the last busy worker of a run is idle
    std::condition_variable pause_; // a retry's wait ends early at a stop
    void (*work_)(void *, parallel &, detail::parallel_lane &) = nullptr;
    void *batch_ = nullptr;
    std::size_t busy_ = 0;       // workers not yet idle in the current run
    std::size_t generation_ = 0; // runs begun
    bool closing_ = false;
#if DRANNEL_HTTP_EXCEPTIONS
    std::exception_ptr caught_; // the first exception of a run, for run() or each()
#endif
};

} // namespace drannel::http

#endif // DRANNEL_HTTP_HPP
#endif // DRANNEL_HTTP_PARALLEL_HPP
