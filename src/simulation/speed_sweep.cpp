/*
 * Runs engine passes over a range of speeds and turns each finished pass into power, efficiency
 * and mean pressure. The sweep climbs in whole hertz from 1 until the power is no longer positive
 * or the top speed is reached. With one thread it steps groups of speeds in turn; with more,
 * workers simulate ahead while the calling thread takes the passes in ascending order, so tables
 * and sinks see the same sequence either way. A separate entry point checks and sorts a chosen
 * list of speeds and hands it to the mixed-pass runner.
 */
#include "simulation/speed_sweep.hpp"

#include "recordio/console_line.hpp"
#include "simulation/mixed_passes.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace stirling {

// Counts the CPUs this process may run on by its affinity mask, which can be fewer than the
// machine has. A failed query counts as one, so the result is at least 1.
int available_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    return std::max(CPU_COUNT(&set), 1);
}

// Caps the threads at the number of speed groups, rounded up, since a worker takes a whole group
// at once. With groups of four, 10 speeds make (10 + 3) / 4 = 3 groups, so a fourth thread would
// find nothing to do. A request of zero or less still yields 1.
int useful_thread_count(int requested, std::int64_t speed_count)
{
    const std::int64_t groups = (std::max<std::int64_t>(speed_count, 1) + (max_passes_together - 1)) /
                                max_passes_together;
    const std::int64_t useful = std::min({static_cast<std::int64_t>(requested), groups,
                                          static_cast<std::int64_t>(available_cpu_count())});
    return static_cast<int>(std::max<std::int64_t>(useful, 1));
}

namespace {

// Stores the pass's results as the sweep's next table entries and hands
// the pass on. Returns the pass's power.
double take_pass(const time_stepping& pass, const pass_sink& on_pass, sweep_result& sweep)
{
    const speed_results results = pass_results(pass);
    const auto i = static_cast<std::size_t>(sweep.run_index);
    sweep.power_table[i] = results.power;
    sweep.efficiency_table[i] = results.efficiency;
    sweep.pressure_table[i] = results.average_pressure;
    sweep.run_index += 1;
    // The volumes and the mass are overwritten by each pass, so after the sweep they are those of
    // the last pass taken; only the tables keep a value per speed.
    sweep.max_volume = pass.record.max_volume;
    sweep.min_volume = pass.record.min_volume;
    sweep.total_mass = pass.total_mass;
    // The sweep frees the pass soon after this call, so a sink that needs its data later has to
    // copy it.
    on_pass(pass, results);
    return results.power;
}

// True when the sweep goes on after a pass with this power at this speed.
bool sweep_goes_on(double power, double speed, const sweep_options& options, const notice_sink& on_notice)
{
    // Written as a negation so that a NaN power ends the sweep too; power <= 0 would be false for
    // NaN and let it go on.
    if (!(power > 0)) {
        return false;
    }
    if (speed >= static_cast<double>(options.max_speed)) {
        on_notice("the power is still positive at " + free_format(speed) + " Hz; the sweep stops after this speed");
        return false;
    }
    return true;
}

// Simulates the speeds on worker threads ahead of the writer. A speed is
// taken only within a window ahead of the next one to write; passes above
// the last speed the sweep needs are abandoned.
class speculative_passes {
public:
    speculative_passes(const input_deck& deck, const engine_constants& c, const sweep_options& options)
        // Far enough ahead to keep every thread busy. The sweep has capped
        // the threads at useful_thread_count (at most 125), so this is small.
        : deck_(deck), constants_(c), options_(options), window_(16 * options.thread_count)
    {
        // Set before any thread starts, because a worker that saw the initial 0 would find no
        // speed wanted and leave at once.
        last_wanted_speed_.store(options.max_speed);
        // Reserved up front, so that the vector cannot fail to grow while threads are already
        // running.
        workers_.reserve(static_cast<std::size_t>(options.thread_count));
        try {
            for (int i = 0; i < options.thread_count; ++i) {
                workers_.emplace_back([this] { work(); });
            }
        } catch (const std::system_error&) {
            // Fewer threads than CPUs: the ones started do the work.
        }
    }

    // False when not a single thread could be started.
    bool started() const { return !workers_.empty(); }

    // The workers hold this object's address, so it must stay where it was built.
    speculative_passes(const speculative_passes&) = delete;
    speculative_passes& operator=(const speculative_passes&) = delete;

    ~speculative_passes()
    {
        // Speeds start at 1, so a limit of 0 leaves none wanted: waiting workers wake and return.
        // The joins must finish before the mutex and the map the workers use are destroyed.
        stop_after(0);
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    // The pass of `speed`, once simulated.
    std::unique_ptr<time_stepping> take(std::int32_t speed)
    {
        // Speeds must be asked for in ascending order, once each, and none above the last wanted
        // one: an abandoned pass is never stored, and waiting for it would not end.
        std::unique_lock lock(mutex_);
        next_to_write_ = speed;
        changed_.notify_all();
        const auto ready = [&] { return finished_.contains(speed) || out_of_memory_; };
        // Without a callback this blocks until the pass is ready; the loop below then finds the
        // condition true and falls through.
        if (!options_.while_waiting) {
            changed_.wait(lock, ready);
        }
        while (!changed_.wait_for(lock, sweep_wait, ready)) {
            // Looked up without the lock, so that the workers go on meanwhile.
            lock.unlock();
            options_.while_waiting();
            lock.lock();
        }
        // Checked before the pass is looked up, so a worker's memory failure wins even when this
        // speed has finished.
        if (out_of_memory_) {
            // The caller's thread decides how the run ends.
            throw std::bad_alloc();
        }
        std::unique_ptr<time_stepping> pass = std::move(finished_[speed]);
        finished_.erase(speed);
        // Moving the write position on also moves the window, which may let a waiting worker take
        // its next group.
        next_to_write_ = speed + 1;
        changed_.notify_all();
        return pass;
    }

    // No speed above `speed` is wanted any more.
    void stop_after(std::int32_t speed)
    {
        std::lock_guard lock(mutex_);
        // The limit can only fall. It is changed under the mutex although it is atomic, so that a
        // worker between testing its condition and going to sleep cannot miss the notification.
        last_wanted_speed_.store(std::min(speed, last_wanted_speed_.load()));
        changed_.notify_all();
    }

private:
    void work()
    {
        // An exception that left a thread's function would end the program, so a memory failure
        // becomes a flag that take() rethrows on the caller's thread.
        try {
            work_on_speeds();
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex_);
            out_of_memory_ = true;
            changed_.notify_all();
        }
    }

    void work_on_speeds()
    {
        for (;;) {
            // Several speeds at a time, as many as are wanted and within the window.
            double speeds[max_passes_together];
            std::size_t count = 0;
            {
                std::unique_lock lock(mutex_);
                // With two threads the window is 32: while speed 1 is the next to write, speeds 1
                // to 32 may be taken and 33 has to wait. This bounds how many finished passes pile
                // up in memory.
                changed_.wait(lock, [&] {
                    return next_to_take_ > last_wanted_speed_.load() || next_to_take_ < next_to_write_ + window_;
                });
                if (next_to_take_ > last_wanted_speed_.load()) {
                    return;
                }
                // The wait above has already shown that one speed is available, so the first is
                // taken without a test; the condition decides only about further ones.
                do {
                    speeds[count++] = static_cast<double>(next_to_take_++);
                } while (count < max_passes_together && next_to_take_ <= last_wanted_speed_.load() &&
                         next_to_take_ < next_to_write_ + window_);
            }
            // Runs without the lock, so other workers can take speeds and the writer can collect
            // passes meanwhile. The limit is passed by address so that a later stop_after reaches
            // passes already under way.
            auto passes = simulate_speeds({speeds, count}, deck_, constants_, options_.max_cycles, &last_wanted_speed_);
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < count; ++i) {
                // A null entry is an abandoned pass or an unused slot; storing it would make
                // take() believe the speed was ready.
                if (passes[i] != nullptr) {
                    finished_[static_cast<std::int32_t>(speeds[i])] = std::move(passes[i]);
                }
            }
            changed_.notify_all();
        }
    }

    // Deck, constants and options are held by reference and must outlive this object.
    const input_deck& deck_;
    const engine_constants& constants_;
    const sweep_options& options_;
    const std::int32_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Atomic because running passes read it without the mutex; the counters, the flag and the map
    // below are touched by the threads only under mutex_.
    std::atomic<std::int32_t> last_wanted_speed_{0};
    std::int32_t next_to_take_ = 1;
    std::int32_t next_to_write_ = 1;
    bool out_of_memory_ = false;  // a simulating thread could not get memory
    std::map<std::int32_t, std::unique_ptr<time_stepping>> finished_;
    std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<time_stepping> start_pass(double speed, const input_deck& deck, const engine_constants& c,
                                          std::int32_t max_cycles)
{
    auto pass = std::make_unique<time_stepping>();
    // Keeps the cycle limit between 1 and the default, so a caller can shorten the settling but
    // not extend it.
    pass->max_cycles = std::clamp(max_cycles, 1, default_max_cycles);
    build_start_state(*pass, speed, deck, c);
    reset_time_stepping(*pass, speed);
    return pass;
}

// Runs a single pass to its end on the calling thread. The result is null when the stepping
// reports that it did not complete, so callers that pass a limit must test for it.
std::unique_ptr<time_stepping> simulate_speed(double speed, const input_deck& deck, const engine_constants& c,
                                              std::int32_t max_cycles,
                                              const std::atomic<std::int32_t>* last_wanted_speed)
{
    auto pass = start_pass(speed, deck, c, max_cycles);
    if (!run_time_stepping(*pass, last_wanted_speed)) {
        return nullptr;
    }
    return pass;
}

// Steps up to max_passes_together speeds as one group and returns each pass in the slot of its
// speed. Speeds beyond that number are ignored; slots without a speed, or whose pass did not
// complete, are null.
std::array<std::unique_ptr<time_stepping>, max_passes_together> simulate_speeds(
    std::span<const double> speeds, const input_deck& deck, const engine_constants& c, std::int32_t max_cycles,
    const std::atomic<std::int32_t>* last_wanted_speed)
{
    std::array<std::unique_ptr<time_stepping>, max_passes_together> passes;
    time_stepping* stepping[max_passes_together] = {};
    const int count = static_cast<int>(std::min<std::size_t>(speeds.size(), max_passes_together));
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        passes[at] = start_pass(speeds[at], deck, c, max_cycles);
        // The stepping group gets plain pointers; ownership stays in the array.
        stepping[i] = passes[at].get();
    }
    const auto completed = run_time_stepping_group(stepping, count, last_wanted_speed);
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (!completed[at]) {
            passes[at].reset();
        }
    }
    return passes;
}

// Turns energies per cycle into rates by multiplying by cycles per second: 20 J at 50 Hz is 1000
// W. The pressure integral covers one period, so multiplying by the speed divides by the period
// and gives the mean: 100000 Pa s at 50 Hz is 5000000 Pa.
speed_results pass_results(const time_stepping& pass)
{
    const double speed = pass.speed;
    speed_results r;
    r.power = pass.record.net_work * speed;
    r.heater_power = pass.heater_heat_new * speed;
    r.average_pressure = speed * pass.record.pressure_integral;
    r.efficiency = (r.power * 100) / r.heater_power;
    return r;
}

speed_summary_inputs summary_inputs(const time_stepping& pass, const speed_results& results)
{
    const recorded_cycle& r = pass.record;
    // Filled by position, so the order here must follow the fields of speed_summary_inputs.
    return {pass.speed,         results.power,  results.heater_power, results.efficiency,
            results.average_pressure, r.net_work, r.exp_work,    r.comp_work,
            r.half_cycle_work,  r.pumping_loss, pass.regen_heat_new, pass.cooler_heat_new};
}

std::optional<std::string> settling_notice(const time_stepping& pass)
{
    const std::string at = "at an engine frequency (Hz) of " + free_format(pass.speed);
    switch (pass.outcome) {
    case settle_outcome::settled:
        break;
    case settle_outcome::measure_nan:
        return at + " the cycle did not settle (its settling measure was NaN at the end of cycle " +
               std::to_string(pass.settled_cycle) + "); the next cycle is reported as it is";
    case settle_outcome::cycle_limit:
        return at + " the cycle did not settle within " + std::to_string(pass.settled_cycle) +
               " cycles; the next cycle is reported as it is";
    }
    return std::nullopt;
}

sweep_result run_speed_sweep(const input_deck& deck, const engine_constants& c, const sweep_options& options,
                             const pass_sink& on_pass, const notice_sink& on_notice)
{
    sweep_options checked = options;
    checked.max_speed = std::clamp(options.max_speed, 1, default_max_speed);
    // Counted from the clamped top speed, so it has to follow the line above.
    checked.thread_count = useful_thread_count(options.thread_count, checked.max_speed);

    sweep_result sweep;
    sweep.speed = 1.0;
    double power = 1e-6;  // positive, so that the first pass always runs

    if (checked.thread_count == 1) {
        // Several speeds at a time, stepped together; those after the one
        // that ends the sweep are wasted.
        bool goes_on = power > 0;
        while (goes_on) {
            double speeds[max_passes_together];
            std::size_t count = 0;
            // The group is never empty: the sweep goes on only after a speed below the top one, so
            // at least one more is left. A top speed of 10 in groups of four gives 1 to 4, 5 to 8,
            // then 9 and 10.
            for (double speed = sweep.speed; count < max_passes_together && speed <= checked.max_speed;
                 speed = speed + 1.0) {
                speeds[count++] = speed;
            }
            const auto passes = simulate_speeds({speeds, count}, deck, c, checked.max_cycles);
            for (const auto& pass : passes) {
                // A short last group leaves null slots at its end, and passes beyond the speed
                // that ended the sweep are dropped without reaching the tables or the sink.
                if (pass == nullptr || !goes_on) {
                    break;
                }
                power = take_pass(*pass, on_pass, sweep);
                goes_on = sweep_goes_on(power, sweep.speed, checked, on_notice);
                sweep.speed = sweep.speed + 1.0;
            }
        }
        return sweep;
    }

    speculative_passes passes(deck, c, checked);
    if (!passes.started()) {
        checked.thread_count = 1;
        // The second call settles on one thread and takes the branch above, so this recurses only
        // once.
        return run_speed_sweep(deck, c, checked, on_pass, on_notice);
    }
    bool goes_on = power > 0;
    for (std::int32_t speed = 1; goes_on; ++speed) {
        const auto pass = passes.take(speed);
        power = take_pass(*pass, on_pass, sweep);
        goes_on = sweep_goes_on(power, sweep.speed, checked, on_notice);
        if (!goes_on) {
            // Lets the workers give up higher speeds now; the destructor then joins them on
            // return.
            passes.stop_after(speed);
        }
        sweep.speed = sweep.speed + 1.0;
    }
    return sweep;
}

std::vector<double> check_chosen_speeds(std::span<const double> speeds)
{
    if (speeds.empty()) {
        throw std::invalid_argument("no speed to simulate");
    }
    for (const double speed : speeds) {
        // The negated range test also rejects NaN, for which both comparisons are false.
        if (!(speed > 0.0 && speed <= max_chosen_speed)) {
            throw std::invalid_argument("the speed " + free_format(speed) + " Hz is not above 0 and at most " +
                                        free_format(max_chosen_speed) + " Hz");
        }
    }
    // Sorting brings equal speeds together, so comparing neighbours finds any repeat: 30, 10, 30
    // becomes 10, 30, 30 and is refused for 30. The caller's list is left as it was.
    std::vector<double> ascending(speeds.begin(), speeds.end());
    std::sort(ascending.begin(), ascending.end());
    const auto twice = std::adjacent_find(ascending.begin(), ascending.end());
    if (twice != ascending.end()) {
        throw std::invalid_argument("the speed " + free_format(*twice) + " Hz is given twice");
    }
    return ascending;
}

std::vector<chosen_pass> simulate_chosen_speeds(std::span<const double> speeds, const input_deck& deck,
                                                const engine_constants& c, const chosen_speeds_options& options)
{
    const std::vector<double> ascending = check_chosen_speeds(speeds);
    std::vector<pass_request> requests;
    requests.reserve(ascending.size());
    for (const double speed : ascending) {
        // Each request points to the caller's deck and constants, which must stay alive until the
        // passes are done.
        requests.push_back({speed, &deck, &c, options.max_cycles});
    }
    // Sized in advance because the callback writes by position, whatever the order in which passes
    // are reported.
    std::vector<chosen_pass> chosen(ascending.size());
    mixed_passes_options mixed;
    mixed.thread_count = options.thread_count;
    mixed.while_waiting = options.while_waiting;
    mixed.on_pass = [&](std::size_t position, const time_stepping& pass) {
        chosen[position].results = pass_results(pass);
        if (options.on_pass) {
            options.on_pass(pass, chosen[position].results);
        }
    };
    std::vector<std::unique_ptr<time_stepping>> passes = simulate_mixed_passes(requests, mixed);
    for (std::size_t i = 0; i < passes.size(); ++i) {
        // Ownership moves to the slot that already holds the same position's results, so the
        // returned list is in ascending order of speed.
        chosen[i].pass = std::move(passes[i]);
    }
    return chosen;
}

}  // namespace stirling
