/*
 * Runs queued passes on worker threads, each worker filling the lanes of one stepping loop from a
 * shared queue. A ticket indexes both the request and its pass: add queues it, a worker starts and
 * steps the pass, finished hands the ticket out and take releases the result. One mutex guards the
 * queue, the pass table and the list of ended tickets, while the stepping itself runs outside it.
 * Stopping combines a flag, which ends the handing out of work, with an atomic speed limit watched
 * by the running loops.
 */
#include "simulation/mixed_passes.hpp"

#include "simulation/speed_sweep.hpp"

#include <algorithm>
#include <system_error>

namespace stirling {

pass_pool::pass_pool(int thread_count)
{
    const int count = std::max(thread_count, 1);
    workers_.reserve(static_cast<std::size_t>(count));
    try {
        // A worker may run before this loop ends; the members it uses are declared ahead of
        // workers_ and so are already constructed.
        for (int i = 0; i < count; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones started do the work.
    }
}

pass_pool::~pass_pool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Every speed is above 0 Hz: all running passes are abandoned.
        last_wanted_speed_.store(0, std::memory_order_relaxed);
    }
    // The flag was set under the mutex, so a worker cannot miss this wake-up between testing its
    // condition and going to sleep.
    work_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::size_t pass_pool::add(const pass_request& request)
{
    std::size_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = requests_.size();
        requests_.push_back(request);
        passes_.emplace_back();
        // Pairs sort by speed, then by ticket, which keeps equal speeds in the order added.
        waiting_.emplace(request.speed, ticket);
    }
    work_.notify_one();
    return ticket;
}

std::vector<std::size_t> pass_pool::finished(std::chrono::milliseconds wait)
{
    // Must come before the lock below, because run_waiting locks the same non-recursive mutex.
    if (workers_.empty()) {
        // No worker could be started: the caller's thread steps what waits.
        run_waiting();
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !newly_ended_.empty() || failure_ != nullptr; });
    // A failure takes precedence over ended tickets and is never cleared, so later calls throw it
    // again.
    if (failure_ != nullptr) {
        std::rethrow_exception(failure_);
    }
    handed_out_ += newly_ended_.size();
    return std::exchange(newly_ended_, {});
}

bool pass_pool::busy() const
{
    std::lock_guard lock(mutex_);
    return handed_out_ < requests_.size();
}

std::unique_ptr<time_stepping> pass_pool::take(std::size_t ticket)
{
    std::lock_guard lock(mutex_);
    // Moving out leaves null for a second call; a ticket that was never issued throws
    // std::out_of_range.
    return std::move(passes_.at(ticket));
}

void pass_pool::work()
{
    try {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                if (stopping_) {
                    return;
                }
            }
            run_waiting();
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            // Only the first failure is kept for the caller; the others are dropped.
            if (failure_ == nullptr) {
                failure_ = std::current_exception();
            }
            stopping_ = true;
            last_wanted_speed_.store(0, std::memory_order_relaxed);
        }
        changed_.notify_all();
        work_.notify_all();
    }
}

// Steps waiting passes in this thread's lanes, refilled as passes end,
// until none is left in them and none waits (or the pool stops).
void pass_pool::run_waiting()
{
    // The tickets of the passes in this thread's lanes.
    std::pair<const time_stepping*, std::size_t> in_lanes[max_passes_together];
    int lanes_used = 0;
    pass_stream stream;
    stream.next = [&]() -> time_stepping* {
        std::size_t ticket = 0;
        pass_request request;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || waiting_.empty()) {
                return nullptr;
            }
            ticket = waiting_.begin()->second;
            waiting_.erase(waiting_.begin());
            // Copied, since a concurrent add may reallocate requests_ once the mutex is released.
            request = requests_[ticket];
        }
        auto pass = start_pass(request.speed, *request.deck, *request.constants, request.max_cycles);
        time_stepping* stepping = pass.get();
        {
            std::lock_guard lock(mutex_);
            // The table owns the pass. The raw pointer kept for the lanes stays valid when passes_
            // grows, as only the unique_ptr moves.
            passes_[ticket] = std::move(pass);
        }
        in_lanes[lanes_used++] = {stepping, ticket};
        return stepping;
    };
    stream.ended = [&](time_stepping& pass, bool completed) {
        auto* at = std::find_if(in_lanes, in_lanes + lanes_used, [&](const auto& p) { return p.first == &pass; });
        // The ticket is read before the last entry overwrites this slot. With A, B, C in the lanes
        // and A ending, C moves to the front and lanes_used becomes 2.
        const std::size_t ticket = at->second;
        *at = in_lanes[--lanes_used];
        if (!completed) {
            return;  // abandoned: the pool is being stopped
        }
        {
            std::lock_guard lock(mutex_);
            newly_ended_.push_back(ticket);
        }
        changed_.notify_all();
    };
    run_time_stepping_stream(stream, &last_wanted_speed_);
}

std::vector<std::unique_ptr<time_stepping>> simulate_mixed_passes(std::span<const pass_request> requests,
                                                                  const mixed_passes_options& options)
{
    std::vector<std::unique_ptr<time_stepping>> passes(requests.size());
    if (requests.empty()) {
        return passes;
    }
    // Being local, the pool is destroyed when a callback throws, which stops and joins the workers
    // before the exception leaves.
    pass_pool pool(useful_thread_count(options.thread_count, static_cast<std::int64_t>(requests.size())));
    for (const pass_request& r : requests) {
        pool.add(r);
    }
    while (pool.busy()) {
        for (const std::size_t ticket : pool.finished(mixed_passes_wait)) {
            // Tickets equal request positions because this new pool received the requests in
            // order.
            passes[ticket] = pool.take(ticket);
            if (options.on_pass) {
                options.on_pass(ticket, *passes[ticket]);
            }
        }
        // Asked again so that the callback is not run once the last pass has been handed out.
        if (options.while_waiting && pool.busy()) {
            options.while_waiting();
        }
    }
    return passes;
}

}  // namespace stirling
