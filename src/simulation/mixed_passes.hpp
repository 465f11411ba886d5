// Passes of different decks stepped together: any speeds of any engines,
// up to max_passes_together in the lanes of one stepping loop, over worker
// threads. Each pass gives bit for bit what it gives alone, so a set of
// one-speed simulations of many variants of an engine runs with every lane
// busy instead of one lane per simulation.
#pragma once

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "simulation/time_stepping.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// How often, at least, the caller's thread looks up while the passes run.
inline constexpr std::chrono::milliseconds mixed_passes_wait{100};

struct mixed_passes_options {
    int thread_count = 1;  // asked for; capped by useful_thread_count
    // Called on the caller's thread at least every mixed_passes_wait while
    // the passes run (for instance to look for an interrupt or a cancel).
    std::function<void()> while_waiting;
};

// The order the passes are started in: the slowest speeds (the most steps
// per cycle) first, so that the short passes fill the lanes at the end;
// equal speeds in request order.
std::vector<std::size_t> start_order(std::span<const pass_request> requests);

// Simulates every request on useful_thread_count(thread_count, count)
// worker threads while the caller's thread waits; each worker keeps its
// lanes full, a new pass taking the lane of one that ended. Returns the
// passes in request order. An exception thrown by `while_waiting` or a
// worker abandons every pass still running (within 65 536 steps of each),
// starts no other, and propagates once the workers have ended.
std::vector<std::unique_ptr<time_stepping>> simulate_mixed_passes(std::span<const pass_request> requests,
                                                                  const mixed_passes_options& options);

}  // namespace stirling
