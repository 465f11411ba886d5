#include "simulation/mixed_passes.hpp"

#include "simulation/speed_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

namespace stirling {

std::vector<std::size_t> start_order(std::span<const pass_request> requests)
{
    std::vector<std::size_t> order(requests.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return requests[a].speed < requests[b].speed; });
    return order;
}

namespace {

// The worker threads and what they share: the next request to start, the
// passes by request, how many have ended, the first failure.
class mixed_pass_workers {
public:
    mixed_pass_workers(std::span<const pass_request> requests, int thread_count)
        : requests_(requests), order_(start_order(requests)), passes_(requests.size())
    {
        workers_.reserve(static_cast<std::size_t>(thread_count));
        try {
            for (int i = 0; i < thread_count; ++i) {
                workers_.emplace_back([this] { work(); });
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones started do the work.
        }
    }

    mixed_pass_workers(const mixed_pass_workers&) = delete;
    mixed_pass_workers& operator=(const mixed_pass_workers&) = delete;

    ~mixed_pass_workers()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Every speed is above 0 Hz: all running passes are abandoned.
            last_wanted_speed_.store(0, std::memory_order_relaxed);
        }
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    bool started() const { return !workers_.empty(); }

    // Simulates every request on the caller's thread.
    void work_here() { work(); }

    // Waits up to `wait`; true once every pass has ended. Rethrows what
    // ended a worker.
    bool wait_for_all(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [&] { return ended_ == passes_.size() || failure_ != nullptr; });
        if (failure_ != nullptr) {
            std::rethrow_exception(failure_);
        }
        return ended_ == passes_.size();
    }

    std::vector<std::unique_ptr<time_stepping>> take_passes() { return std::move(passes_); }

private:
    void work()
    {
        try {
            pass_stream stream;
            stream.next = [this] { return next_pass(); };
            stream.ended = [this](time_stepping&, bool) {
                std::lock_guard lock(mutex_);
                ++ended_;
                changed_.notify_all();
            };
            run_time_stepping_stream(stream, &last_wanted_speed_);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (failure_ == nullptr) {
                failure_ = std::current_exception();
            }
            stopping_ = true;
            last_wanted_speed_.store(0, std::memory_order_relaxed);
            changed_.notify_all();
        }
    }

    // The next request's pass at its start state, or null when none is left
    // or the run is being stopped.
    time_stepping* next_pass()
    {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || next_to_take_ == order_.size()) {
                return nullptr;
            }
            index = order_[next_to_take_++];
        }
        const pass_request& r = requests_[index];
        auto pass = start_pass(r.speed, *r.deck, *r.constants, r.max_cycles);
        time_stepping* stepping = pass.get();
        std::lock_guard lock(mutex_);
        passes_[index] = std::move(pass);
        return stepping;
    }

    const std::span<const pass_request> requests_;
    const std::vector<std::size_t> order_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<std::int32_t> last_wanted_speed_{std::numeric_limits<std::int32_t>::max()};
    std::size_t next_to_take_ = 0;
    std::size_t ended_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::unique_ptr<time_stepping>> passes_;  // by request
    std::vector<std::thread> workers_;
};

}  // namespace

std::vector<std::unique_ptr<time_stepping>> simulate_mixed_passes(std::span<const pass_request> requests,
                                                                  const mixed_passes_options& options)
{
    if (requests.empty()) {
        return {};
    }
    const int threads = useful_thread_count(options.thread_count, static_cast<std::int64_t>(requests.size()));
    mixed_pass_workers workers(requests, threads);
    if (!workers.started()) {
        workers.work_here();
    }
    while (!workers.wait_for_all(mixed_passes_wait)) {
        if (options.while_waiting) {
            options.while_waiting();
        }
    }
    return workers.take_passes();
}

}  // namespace stirling
