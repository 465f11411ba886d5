// A run inside a host process: the deck comes from the caller and the
// report goes back as values, not as files or console lines. The sweep, its
// bounds and its notices are those of the program's run. Beside the sweep,
// chosen speeds: the same values for only the speeds asked for.
#pragma once

#include "engine/input_deck.hpp"
#include "report/results_document.hpp"
#include "simulation/speed_sweep.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stirling {

// A deck file that could not be read: the record the reader was taking
// (0 when the file could not be opened) and the program's reason.
struct deck_file_error {
    std::int64_t record = 0;
    std::string reason;
};

// Reads the deck file `name` in the folder `directory_fd` with the
// program's reader. Throws `deck_file_error`.
input_deck read_deck_file(int directory_fd, std::string_view name);

struct in_process_options {
    sweep_options sweep;  // threads, speed limit (the sweep only), cycle limit
    // Called after each speed on the caller's thread: in speed order in a
    // sweep, in the order they finish for chosen speeds. An exception it
    // throws ends the run and propagates.
    std::function<void(double speed, double power)> progress;
    // Called on the caller's thread at least every 0.1 s while speeds run
    // on worker threads (a sweep on one thread looks up only between
    // speeds, through `progress`). An exception it throws abandons every
    // speed within moments and propagates.
    std::function<void()> while_waiting;
};

struct in_process_run {
    results_document document;
    std::vector<std::string> notices;          // as the program would show them, without prefix
    std::vector<double> unsettled_speeds;      // Hz, speeds whose cycle did not settle
};

// Converts a copy of `deck` (values as read) to SI units, derives the
// engine constants and runs the sweep, keeping everything the report holds.
in_process_run run_in_process(const input_deck& deck, const in_process_options& options);

// The same for the chosen `speeds` only (any speeds in (0, 500] Hz, each
// once; std::invalid_argument otherwise), each simulated alone from its own
// start state. The document holds them in ascending speed order: their rows,
// summaries and speed-table rows are the sweep's, bit for bit, for a whole
// speed. The engine report is worked out as the sweep's is from its last
// speed, from the fastest speed chosen. Notices name unsettled speeds.
in_process_run run_speeds_in_process(const input_deck& deck, std::span<const double> speeds,
                                     const in_process_options& options);

// One item of run_many_in_process: a deck (values as read) and its chosen speeds.
struct many_item {
    input_deck deck;
    std::vector<double> speeds;
};

// What became of an item: its run, or why it could not run.
struct many_result {
    in_process_run run;  // empty when `error` is set
    std::string error;   // the reason its speeds were refused (as run_speeds_in_process throws it), or empty
};

struct many_options {
    int thread_count = 1;                          // asked for; capped by useful_thread_count
    std::int32_t max_cycles = default_max_cycles;  // per speed, at most 500
    // Called on the caller's thread at least every 0.1 s while the passes
    // run. An exception it throws abandons every pass within moments and
    // propagates.
    std::function<void()> while_waiting;
};

// Items run as they are added, while others run: the passes of every item
// added share the lanes and threads of one pass_pool, so that a caller can
// add an item as soon as an earlier one's result tells it what to run next
// (a fixed-point iteration per item, say) and every lane stays busy. Each
// item's run is bit for bit what run_speeds_in_process gives for it alone.
// Destroying the stream abandons every pass still running within moments.
class many_stream {
public:
    // useful_thread_count(thread_count, expected_passes) worker threads;
    // max_cycles per speed, at most 500.
    many_stream(int thread_count, std::int64_t expected_passes, std::int32_t max_cycles);
    ~many_stream();

    many_stream(const many_stream&) = delete;
    many_stream& operator=(const many_stream&) = delete;

    // Queues an item; returns its ticket, 0, 1, 2, ... in the order added.
    // An item whose speeds are refused ends at once with its reason.
    std::size_t add(const many_item& item);

    // Waits up to `wait` for items to end; returns those ended since the
    // last call (ticket and result), in the order they ended. Rethrows what
    // ended a worker.
    std::vector<std::pair<std::size_t, many_result>> finished(std::chrono::milliseconds wait);

    // True while an added item has not been handed out by `finished`.
    bool busy() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// How often, at least, many_stream's caller looks up while it waits.
inline constexpr std::chrono::milliseconds many_stream_wait{100};

// run_speeds_in_process for every item at once: the passes of all items,
// any decks and speeds, share the lanes of the stepping loops and the
// threads. Each item's run is bit for bit what run_speeds_in_process gives
// for it alone; an item whose speeds are refused has its reason in its
// result and takes nothing from the others. Results in item order.
std::vector<many_result> run_many_in_process(std::span<const many_item> items, const many_options& options);

}  // namespace stirling
