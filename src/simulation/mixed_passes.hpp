// Passes of different decks stepped together: any speeds of any engines,
// up to max_passes_together in the lanes of one stepping loop, over worker
// threads. Each pass gives bit for bit what it gives alone, so a set of
// one-speed simulations of many variants of an engine runs with every lane
// busy instead of one lane per simulation.
#pragma once

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "simulation/time_stepping.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace stirling {

// One pass to simulate: a speed of a deck (in SI units, with its engine
// constants), from its start state through its recorded cycle.
struct pass_request {
    double speed = 0.0;  // Hz, above 0
    const input_deck* deck = nullptr;
    const engine_constants* constants = nullptr;
    std::int32_t max_cycles = default_max_cycles;
};

// Worker threads that step the passes added to them, while more are added:
// each worker keeps its lanes full, a waiting pass taking the lane of one
// that ended, the slowest waiting speed (the most steps per cycle) first
// and equal speeds in the order added, so that the long passes start early
// and the short ones fill the lanes at the end. A pass's results do not
// depend on what it shares its lanes with, so they are the same for any
// thread count and any order of adding.
//
// A request's deck and constants must outlive its pass's end (or the pool).
// Destroying the pool abandons every pass still running (within 65 536
// steps of each) and waits for the workers.
class pass_pool {
public:
    // `thread_count` workers (at least 1); fewer when the system refuses
    // threads, and none at all when it refuses every one: then `finished`
    // steps the passes on the caller's thread.
    explicit pass_pool(int thread_count);
    ~pass_pool();

    pass_pool(const pass_pool&) = delete;
    pass_pool& operator=(const pass_pool&) = delete;

    // Queues a pass; returns its ticket, 0, 1, 2, ... in the order added.
    std::size_t add(const pass_request& request);

    // Waits up to `wait` for passes to end; returns the tickets of those
    // ended since the last call, in the order they ended. Rethrows what
    // ended a worker (and then starts no other pass).
    std::vector<std::size_t> finished(std::chrono::milliseconds wait);

    // True while an added pass has not been handed out by `finished`.
    bool busy() const;

    // The ended pass of `ticket`, once; null after that.
    std::unique_ptr<time_stepping> take(std::size_t ticket);

private:
    void work();
    void run_waiting();

    std::vector<pass_request> requests_;                      // by ticket
    std::vector<std::unique_ptr<time_stepping>> passes_;       // by ticket
    std::set<std::pair<double, std::size_t>> waiting_;         // (speed, ticket), slowest first
    std::vector<std::size_t> newly_ended_;
    std::size_t handed_out_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a pass ended, or a worker failed
    std::condition_variable work_;     // a pass waits, or the pool stops
    std::atomic<std::int32_t> last_wanted_speed_{std::numeric_limits<std::int32_t>::max()};
    std::vector<std::thread> workers_;
};

// How often, at least, the caller's thread looks up while the passes run.
inline constexpr std::chrono::milliseconds mixed_passes_wait{100};

struct mixed_passes_options {
    int thread_count = 1;  // asked for; capped by useful_thread_count
    // Called on the caller's thread with each request's position as its
    // pass ends (in the order they end).
    std::function<void(std::size_t position, const time_stepping& pass)> on_pass;
    // Called on the caller's thread at least every mixed_passes_wait while
    // the passes run (for instance to look for an interrupt or a cancel).
    std::function<void()> while_waiting;
};

// Simulates every request in a pass_pool of useful_thread_count(
// thread_count, count) workers while the caller's thread waits. Returns the
// passes in request order. An exception thrown by `on_pass`,
// `while_waiting` or a worker abandons every pass still running (within
// 65 536 steps of each), starts no other, and propagates once the workers
// have ended.
std::vector<std::unique_ptr<time_stepping>> simulate_mixed_passes(std::span<const pass_request> requests,
                                                                  const mixed_passes_options& options);

}  // namespace stirling
