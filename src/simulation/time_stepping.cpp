#include "simulation/time_stepping.hpp"

#include "simulation/paired_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace stirling {

void build_start_state(time_stepping& t, double speed, const input_deck& deck, const engine_constants& c)
{
    t.deck = &deck;
    t.constants = &c;
    t.speed = speed;

    gas_state& s = t.state;
    s = gas_state{};
    s.time = 0.0;
    s.exp_temp = deck.heater_temp;
    s.comp_temp = deck.cooler_temp;
    const piston_state p = piston_volumes(s.time, speed, deck, c);
    s.exp_volume = p.exp_volume;
    s.comp_volume = p.comp_volume;
    s.exp_volume_rate = p.exp_volume_rate;
    s.comp_volume_rate = p.comp_volume_rate;
    s.exp_pressure = c.pressure_scale * 322000.0;
    s.comp_pressure = c.pressure_scale * 308000.0;
    s.dead_pressure = c.pressure_scale * 320000.0;
    const double r = deck.gas_constant;
    s.exp_mass = (s.exp_pressure * s.exp_volume) / (r * s.exp_temp);
    s.comp_mass = (s.comp_pressure * s.comp_volume) / (r * s.comp_temp);
    s = evaluate_gas_circuit(s, speed, deck, c);

    t.heater_heat = 0.0;
    t.regen_heat = 0.0;
    t.cooler_heat = 0.0;
    t.total_mass = ((s.exp_pressure * s.exp_volume) / (r * s.exp_temp) +
                    (s.comp_pressure * s.comp_volume) / (r * s.comp_temp)) +
                   (s.dead_pressure * c.dead_volume) / (r * c.dead_temp);
}

void reset_time_stepping(time_stepping& t, double speed)
{
    recorded_cycle& r = t.record;
    r.row_counter = 1;
    r.record_start_flag = true;
    r.first_row_flag = true;
    r.half_cycle_flag = false;
    r.rows.clear();
    r.rows.reserve(recorded_row_capacity);

    t.elapsed = 0.0;
    r.net_work = 0.0;
    r.exp_work = 0.0;
    r.comp_work = 0.0;
    r.pumping_loss = 0.0;
    r.pressure_integral = 0.0;

    t.done_flag = false;
    t.converging_flag = true;
    t.cycle_index = 1;
    t.outcome = settle_outcome::settled;
    t.exp_temp_history[1] = t.state.exp_temp;
    t.comp_temp_history[1] = t.state.comp_temp;

    t.speed = speed;
    t.period = 1 / speed;
    t.degree_time = 1 / (speed * 360);
}

void pass_cycle_boundary(time_stepping& t)
{
    const gas_state& s = t.state;
    const auto n = static_cast<std::size_t>(t.cycle_index);
    const double measure = settling_measure(s.exp_temp, s.comp_temp, t.exp_temp_history[n], t.comp_temp_history[n]);
    bool settles = true;
    if (measure < settling_tolerance) {
        t.outcome = settle_outcome::settled;
    } else if (std::isnan(measure)) {
        t.outcome = settle_outcome::measure_nan;
    } else if (t.cycle_index >= std::min(t.max_cycles, default_max_cycles)) {
        t.outcome = settle_outcome::cycle_limit;
    } else {
        settles = false;
    }
    if (settles) {
        t.converging_flag = false;
        t.settled_cycle = t.cycle_index;
    }
    t.cycle_index += 1;
    t.exp_temp_history[n + 1] = s.exp_temp;
    t.comp_temp_history[n + 1] = s.comp_temp;
}

namespace {

// The new state proper from the current state's rates (steps a to f,
// without the piston volumes).
void step_state_proper(time_stepping& t, const piston_state& p)
{
    const gas_state& s = t.state;
    gas_state& n = t.state_new;
    const double dt = t.constants->time_step;
    const double r = t.deck->gas_constant;
    n.time = s.time + dt;
    n.exp_temp = s.exp_temp_rate * dt + s.exp_temp;
    n.comp_temp = s.comp_temp_rate * dt + s.comp_temp;
    n.exp_volume = p.exp_volume;
    n.comp_volume = p.comp_volume;
    n.exp_volume_rate = p.exp_volume_rate;
    n.comp_volume_rate = p.comp_volume_rate;
    n.dead_pressure = s.dead_pressure_rate * dt + s.dead_pressure;
    n.exp_mass = s.heater_flow * dt + s.exp_mass;
    n.comp_mass = s.cooler_flow * dt + s.comp_mass;
    n.exp_pressure = ((r * n.exp_mass) * n.exp_temp) / n.exp_volume;
    n.comp_pressure = ((r * n.comp_mass) * n.comp_temp) / n.comp_volume;
}

// Work, heat integrals and pumping terms of the step (steps h to k).
void finish_step(time_stepping& t)
{
    const gas_state& s = t.state;
    const gas_state& n = t.state_new;
    const double dt = t.constants->time_step;
    t.exp_work_step = (n.exp_volume - s.exp_volume) * s.exp_pressure;
    t.comp_work_step = (n.comp_volume - s.comp_volume) * s.comp_pressure;
    t.heater_heat_new = dt * s.heater_heat_rate + t.heater_heat;
    t.regen_heat_new = dt * s.regen_heat_rate + t.regen_heat;
    t.cooler_heat_new = dt * s.cooler_heat_rate + t.cooler_heat;
    t.exp_pump_step = (n.exp_volume - s.exp_volume) * (n.exp_pressure - n.dead_pressure);
    t.comp_pump_step = (n.comp_volume - s.comp_volume) * (n.comp_pressure - n.dead_pressure);
    t.elapsed = t.elapsed + dt;
}

}  // namespace

void advance_time_step_reference(time_stepping& t)
{
    const double time_new = t.state.time + t.constants->time_step;
    step_state_proper(t, piston_volumes(time_new, t.speed, *t.deck, *t.constants));
    t.state_new = evaluate_gas_circuit(t.state_new, t.speed, *t.deck, *t.constants);
    finish_step(t);
}

void shift_time_step(time_stepping& t)
{
    t.state = t.state_new;
    t.heater_heat = t.heater_heat_new;
    t.regen_heat = t.regen_heat_new;
    t.cooler_heat = t.cooler_heat_new;
}

namespace {

step_sums load_sums(const time_stepping& t)
{
    return {t.heater_heat, t.regen_heat, t.cooler_heat, pair(t.exp_work_step, t.comp_work_step),
            pair(t.exp_pump_step, t.comp_pump_step)};
}

// The stepping's fields at the end of a step, before the shift: the new
// state, the new heat integrals, the step's work and pumping terms.
void store_step(time_stepping& t, const paired_state& next, const step_sums& sums, double elapsed)
{
    t.state_new = from_paired(next);
    t.heater_heat_new = sums.heater_heat;
    t.regen_heat_new = sums.regen_heat;
    t.cooler_heat_new = sums.cooler_heat;
    t.exp_work_step = sums.work_step[0];
    t.comp_work_step = sums.work_step[1];
    t.exp_pump_step = sums.pump_step[0];
    t.comp_pump_step = sums.pump_step[1];
    t.elapsed = elapsed;
}

// The same after the shift: current and new state equal.
void store_shifted(time_stepping& t, const paired_state& current, const step_sums& sums, double elapsed)
{
    store_step(t, current, sums, elapsed);
    shift_time_step(t);
}

double boundary_threshold(const time_stepping& t)
{
    return t.converging_flag ? (static_cast<double>(t.cycle_index) * t.period) - t.constants->time_step
                             : std::numeric_limits<double>::infinity();
}

// A pass that may be abandoned looks at the last wanted speed at every cycle
// boundary and, between them, after this much engine time (65 536 steps):
// a slow speed's cycle of millions of steps, or its recorded cycle, is
// then stopped within milliseconds too.
constexpr double abandon_check_interval = 0.065536;  // s

// One to four passes stepped together, their states in local storage; two
// records per pass take turns as the current and the new state, so the
// shift copies nothing.
template <int lanes>
struct lane_set {
    time_stepping* stepping[lanes];
    step_constants constants[lanes];
    paired_state first[lanes];
    paired_state second[lanes];
    step_sums sums[lanes];
    double elapsed[lanes];
    double boundary[lanes];   // boundary test of a converging pass, infinite otherwise
    double threshold[lanes];  // the boundary, or the next look at the last wanted speed if sooner
    bool plain = false;       // steps only: no boundaries, no recording
    const std::atomic<std::int32_t>* last_wanted_speed = nullptr;
};

struct pass_end {
    int lane = -1;          // the pass that ended (done or abandoned), or -1
    bool abandoned = false;
    bool stepped = true;    // false when the loop stopped before this pass's step
};

// When pass i next leaves the plain steps: at its boundary, or sooner to
// look at the last wanted speed.
template <int lanes>
double next_threshold(const lane_set<lanes>& set, int i)
{
    if (set.last_wanted_speed == nullptr) {
        return set.boundary[i];
    }
    return std::min(set.boundary[i], set.elapsed[i] + abandon_check_interval);
}

template <int lanes>
void load_lanes(lane_set<lanes>& set, time_stepping* const* passes, bool plain,
                const std::atomic<std::int32_t>* last_wanted_speed)
{
    set.plain = plain;
    set.last_wanted_speed = plain ? nullptr : last_wanted_speed;
    for (int i = 0; i < lanes; ++i) {
        time_stepping& t = *passes[i];
        set.stepping[i] = &t;
        set.constants[i] = make_step_constants(t.speed, *t.deck, *t.constants);
        set.first[i] = to_paired(t.state, set.constants[i]);
        set.second[i] = set.first[i];
        set.sums[i] = load_sums(t);
        set.elapsed[i] = t.elapsed;
        set.boundary[i] = plain ? std::numeric_limits<double>::infinity() : boundary_threshold(t);
        set.threshold[i] = next_threshold(set, i);
    }
}

// The cycle boundary of pass i, on its fields.
template <int lanes>
void boundary_of_lane(lane_set<lanes>& set, int i, const paired_state& current)
{
    time_stepping& t = *set.stepping[i];
    t.state = from_paired(current);
    t.elapsed = set.elapsed[i];
    pass_cycle_boundary(t);
    set.boundary[i] = boundary_threshold(t);
}

// True when pass i is above the last wanted speed.
template <int lanes>
bool lane_unwanted(const lane_set<lanes>& set, int i)
{
    return set.last_wanted_speed != nullptr &&
           set.stepping[i]->speed > static_cast<double>(set.last_wanted_speed->load(std::memory_order_relaxed));
}

// A recorded step of pass i: its rows before the shift, its sums after.
template <int lanes>
void record_lane(lane_set<lanes>& set, int i, const paired_state& next)
{
    time_stepping& t = *set.stepping[i];
    step_sums& sums = set.sums[i];
    store_step(t, next, sums, set.elapsed[i]);
    record_rows(t);
    shift_time_step(t);
    record_sums(t);
    // The first recorded step restarts the heat integrals.
    sums.heater_heat = t.heater_heat;
    sums.regen_heat = t.regen_heat;
    sums.cooler_heat = t.cooler_heat;
    if (t.elapsed > static_cast<double>(t.cycle_index) * t.period) {
        t.done_flag = true;
    }
}

// One pass of every lane: the boundary test of a converging pass, the step,
// the recording halves of a recording pass, the end test.
template <int lanes>
[[gnu::always_inline]] inline pass_end one_pass(lane_set<lanes>& set, const paired_state* current,
                                                paired_state* next)
{
    for (int i = 0; i < lanes; ++i) {
        if (set.elapsed[i] > set.threshold[i]) [[unlikely]] {
            if (set.elapsed[i] > set.boundary[i]) {
                boundary_of_lane(set, i, current[i]);
            }
            if (lane_unwanted(set, i)) {
                return {i, true, false};
            }
            set.threshold[i] = next_threshold(set, i);
        }
    }
    paired_steps<lanes>(set.constants, current, next, set.sums);
    for (int i = 0; i < lanes; ++i) {
        set.elapsed[i] = set.elapsed[i] + set.constants[i].time_step;
    }
    pass_end end;
    if (set.plain) {
        return end;
    }
    for (int i = 0; i < lanes; ++i) {
        if (!set.stepping[i]->converging_flag) [[unlikely]] {
            record_lane(set, i, next[i]);
            if (set.stepping[i]->done_flag && end.lane < 0) {
                end.lane = i;
            }
        }
    }
    return end;
}

// Runs the passes together until one of them ends or `max_passes` are done;
// leaves every pass's fields as the stepping loop would after its shift.
template <int lanes>
pass_end run_lanes(time_stepping* const* passes, const std::atomic<std::int32_t>* last_wanted_speed,
                   long max_passes, bool plain)
{
    lane_set<lanes> set;
    load_lanes(set, passes, plain, last_wanted_speed);
    pass_end end;
    const paired_state* current = set.first;
    for (long pass = 0; pass < max_passes; ++pass) {
        paired_state* next = (current == set.first) ? set.second : set.first;
        end = one_pass(set, current, next);
        if (end.stepped) {
            current = next;
        }
        if (end.lane >= 0) {
            break;
        }
    }
    for (int i = 0; i < lanes; ++i) {
        if (!set.stepping[i]->converging_flag && !plain) {
            continue;  // a recording pass keeps its fields up to date itself
        }
        store_shifted(*set.stepping[i], current[i], set.sums[i], set.elapsed[i]);
    }
    return end;
}

// run_lanes for a count known only at run time.
pass_end run_lanes_of(int count, time_stepping* const* passes, const std::atomic<std::int32_t>* last_wanted_speed,
                      long max_passes, bool plain)
{
    switch (count) {
    case 1:
        return run_lanes<1>(passes, last_wanted_speed, max_passes, plain);
    case 2:
        return run_lanes<2>(passes, last_wanted_speed, max_passes, plain);
    case 3:
        return run_lanes<3>(passes, last_wanted_speed, max_passes, plain);
    default:
        return run_lanes<4>(passes, last_wanted_speed, max_passes, plain);
    }
}

}  // namespace

void advance_time_step(time_stepping& t)
{
    const step_constants k = make_step_constants(t.speed, *t.deck, *t.constants);
    step_sums sums = load_sums(t);
    const paired_state current = to_paired(t.state, k);
    paired_state next = current;
    paired_steps<1>(&k, &current, &next, &sums);
    store_step(t, next, sums, t.elapsed + k.time_step);
}

void run_plain_steps(time_stepping& t, long count)
{
    time_stepping* passes[1] = {&t};
    run_lanes<1>(passes, nullptr, count, true);
}

void run_plain_steps_group(time_stepping* const* passes, int count, long steps)
{
    run_lanes_of(count, passes, nullptr, steps, true);
}

bool run_time_stepping(time_stepping& t, const std::atomic<std::int32_t>* last_wanted_speed)
{
    if (t.done_flag) {
        return true;
    }
    time_stepping* passes[1] = {&t};
    return !run_lanes<1>(passes, last_wanted_speed, std::numeric_limits<long>::max(), false).abandoned;
}

std::array<bool, max_passes_together> run_time_stepping_group(time_stepping* const* passes, int count,
                                                              const std::atomic<std::int32_t>* last_wanted_speed)
{
    // Together until one pass ends (done or abandoned), then the others
    // together, and so on.
    std::array<bool, max_passes_together> completed{};
    time_stepping* running[max_passes_together];
    int position[max_passes_together];  // of running[j] in `passes`
    int running_count = 0;
    for (int i = 0; i < count; ++i) {
        completed[static_cast<std::size_t>(i)] = true;
        if (!passes[i]->done_flag) {
            running[running_count] = passes[i];
            position[running_count] = i;
            ++running_count;
        }
    }
    while (running_count > 0) {
        const pass_end end = run_lanes_of(running_count, running, last_wanted_speed,
                                          std::numeric_limits<long>::max(), false);
        int kept = 0;
        for (int j = 0; j < running_count; ++j) {
            const bool abandoned = end.abandoned && j == end.lane;
            if (abandoned) {
                completed[static_cast<std::size_t>(position[j])] = false;
            }
            if (!abandoned && !running[j]->done_flag) {
                running[kept] = running[j];
                position[kept] = position[j];
                ++kept;
            }
        }
        running_count = kept;
    }
    return completed;
}

void run_time_stepping_stream(const pass_stream& stream, const std::atomic<std::int32_t>* last_wanted_speed)
{
    time_stepping* running[max_passes_together];
    int running_count = 0;
    const auto fill_lanes = [&] {
        while (running_count < max_passes_together) {
            time_stepping* pass = stream.next();
            if (pass == nullptr) {
                return;
            }
            if (pass->done_flag) {
                stream.ended(*pass, true);
                continue;
            }
            running[running_count++] = pass;
        }
    };
    fill_lanes();
    while (running_count > 0) {
        const pass_end end = run_lanes_of(running_count, running, last_wanted_speed,
                                          std::numeric_limits<long>::max(), false);
        int kept = 0;
        for (int j = 0; j < running_count; ++j) {
            time_stepping& pass = *running[j];
            if (end.abandoned && j == end.lane) {
                stream.ended(pass, false);
            } else if (pass.done_flag) {
                stream.ended(pass, true);
            } else {
                running[kept++] = &pass;
            }
        }
        running_count = kept;
        fill_lanes();
    }
}

}  // namespace stirling
