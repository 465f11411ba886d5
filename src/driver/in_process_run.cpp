/*
 * Runs the engine model inside a calling process and gathers the report as values. Each run or
 * item first gets a prepared_engine, the deck in SI units with its constants, which its passes use
 * while the document keeps the deck as read. A sweep adds each speed to the document as it is
 * reported; chosen speeds are collected first and added in ascending order once all have ended.
 * many_stream feeds the passes of many items to one pool and uses pass tickets to bring results
 * back to their item. run_many_in_process is a loop over such a stream.
 */
#include "driver/in_process_run.hpp"

#include "engine/engine_constants.hpp"
#include "recordio/run_failure.hpp"
#include "report/engine_report.hpp"
#include "report/speed_summary.hpp"
#include "simulation/mixed_passes.hpp"

#include <cfenv>
#include <utility>
#include <memory>
#include <stdexcept>

namespace stirling {

input_deck read_deck_file(int directory_fd, std::string_view name)
{
    // Declared outside the try block so that the handler can still read how many records were
    // requested when opening or reading failed.
    file_unit input;
    try {
        connect_unit(input, directory_fd, 1, name, unit_status::old_file, unit_use::reading);
        return read_input_deck(input);
    } catch (const run_failure& failure) {
        throw deck_file_error{input.records_requested, failure.reason};
    }
}

namespace {

// The deck in SI units and its constants, as the program's run derives them.
struct prepared_engine {
    input_deck deck;
    engine_constants constants;

    explicit prepared_engine(const input_deck& deck_as_read) : deck(deck_as_read)
    {
        // Set before any arithmetic, so that the host's rounding mode cannot alter the results.
        // The mode stays set on the calling thread afterwards.
        std::fesetround(FE_TONEAREST);
        // Converts this object's own copy in place, and must come before the constants, which are
        // derived from the converted deck.
        convert_deck_units(deck);
        constants = derive_engine_constants(deck);
    }

    // The engine report from the volumes and gas mass of the last (the fastest) speed.
    engine_report engine(double max_volume, double min_volume, double total_mass) const
    {
        return summarise_engine({max_volume, min_volume, total_mass, constants.heater_volume,
                                 deck.regen_void_volume, constants.cooler_volume, deck.gas_constant});
    }
};

// A simulated speed's rows, summary and settling notice, after those before it.
void keep_pass(in_process_run& run, const time_stepping& pass, const speed_results& r)
{
    // An unsettled speed is still kept in full. Notices may also come from the sweep itself, so
    // positions in `notices` need not match those in `unsettled_speeds`.
    if (const auto notice = settling_notice(pass)) {
        run.notices.push_back(*notice);
        run.unsettled_speeds.push_back(pass.speed);
    }
    results_document& document = run.document;
    document.rows.insert(document.rows.end(), pass.record.rows.begin(), pass.record.rows.end());
    // Rows and their count are added together, so the counts always divide the joined rows
    // correctly.
    document.row_counts.push_back(pass.record.rows.size());
    document.summaries.push_back(summarise_speed(summary_inputs(pass, r)));
}

// The chosen speeds' passes, in ascending speed, as the run keeps them;
// the engine report from the fastest.
void keep_chosen_passes(in_process_run& run, const prepared_engine& engine, const std::vector<chosen_pass>& passes)
{
    for (const chosen_pass& p : passes) {
        keep_pass(run, *p.pass, p.results);
        run.document.speed_table.push_back(
            speed_table_row(p.pass->speed, p.results.power, p.results.efficiency, p.results.average_pressure));
    }
    // back() needs at least one pass, and it is the fastest only because the passes are in
    // ascending order.
    const time_stepping& fastest = *passes.back().pass;
    run.document.engine = engine.engine(fastest.record.max_volume, fastest.record.min_volume, fastest.total_mass);
}

}  // namespace

in_process_run run_in_process(const input_deck& deck_as_read, const in_process_options& options)
{
    in_process_run run;
    run.document.deck = deck_as_read;
    const prepared_engine engine(deck_as_read);

    const auto on_pass = [&](const time_stepping& pass, const speed_results& r) {
        keep_pass(run, pass, r);
        if (options.progress) {
            options.progress(pass.speed, r.power);
        }
    };
    const auto keep_notice = [&](const std::string& message) { run.notices.push_back(message); };
    // A copy, since `options` is const; the outer while_waiting replaces whatever the sweep's own
    // options held.
    sweep_options sweep_with_look_up = options.sweep;
    sweep_with_look_up.while_waiting = options.while_waiting;
    const sweep_result sweep =
        run_speed_sweep(engine.deck, engine.constants, sweep_with_look_up, on_pass, keep_notice);

    run.document.engine = engine.engine(sweep.max_volume, sweep.min_volume, sweep.total_mass);
    run.document.speed_table =
        speed_table_rows(sweep.speed, sweep.power_table, sweep.efficiency_table, sweep.pressure_table);
    return run;
}

in_process_run run_speeds_in_process(const input_deck& deck_as_read, std::span<const double> speeds,
                                     const in_process_options& options)
{
    in_process_run run;
    run.document.deck = deck_as_read;
    const prepared_engine engine(deck_as_read);

    chosen_speeds_options chosen;
    chosen.thread_count = options.sweep.thread_count;
    chosen.max_cycles = options.sweep.max_cycles;
    chosen.while_waiting = options.while_waiting;
    // Only the progress call happens as speeds finish. Keeping them waits until all have ended,
    // because 50 Hz may finish before 30 Hz and the document must ascend.
    if (options.progress) {
        chosen.on_pass = [&](const time_stepping& pass, const speed_results& r) {
            options.progress(pass.speed, r.power);
        };
    }
    const std::vector<chosen_pass> passes = simulate_chosen_speeds(speeds, engine.deck, engine.constants, chosen);
    keep_chosen_passes(run, engine, passes);
    return run;
}

struct many_stream::state {
    // An item's engine and its speeds in ascending order; its passes'
    // requests point at the engine, so it stays where it was made until
    // the item ends.
    struct item {
        std::unique_ptr<prepared_engine> engine;
        std::vector<double> ascending;
        std::vector<chosen_pass> passes;  // by position in `ascending`
        std::size_t running = 0;          // passes not yet ended
        many_result result;
    };
    // Where a pass's results go: its item and its position there.
    struct place {
        std::size_t item = 0;
        std::size_t position = 0;
    };

    // Declared first, so that the pool (its workers) ends before the
    // engines its passes point at.
    std::vector<std::unique_ptr<item>> items;  // by ticket
    // Indexed by the pool's ticket, so each pool.add needs exactly one entry here, in the same
    // order. With items of 2 and 3 speeds, pass ticket 3 is item 1, position 1.
    std::vector<place> places;                 // by pass ticket
    std::vector<std::size_t> refused;          // items ended at once, not yet handed out
    std::size_t handed_out = 0;
    std::int32_t max_cycles;
    pass_pool pool;

    state(int thread_count, std::int64_t expected_passes, std::int32_t cycles)
        : max_cycles(cycles), pool(useful_thread_count(thread_count, expected_passes))
    {
    }

    // Frees the item's engine, so none of its passes may still be running. The emptied slot stays
    // in `items`, which keeps later tickets valid as indexes.
    std::pair<std::size_t, many_result> hand_out(std::size_t ticket)
    {
        ++handed_out;
        many_result result = std::move(items[ticket]->result);
        items[ticket].reset();
        return {ticket, std::move(result)};
    }
};

many_stream::many_stream(int thread_count, std::int64_t expected_passes, std::int32_t max_cycles)
    : state_(std::make_unique<state>(thread_count, expected_passes, max_cycles))
{
}

// Defined here because destroying the unique_ptr needs the complete `state`.
many_stream::~many_stream() = default;

std::size_t many_stream::add(const many_item& added)
{
    state& s = *state_;
    const std::size_t ticket = s.items.size();
    auto it = std::make_unique<state::item>();
    it->result.run.document.deck = added.deck;
    try {
        it->ascending = check_chosen_speeds(added.speeds);
    } catch (const std::invalid_argument& refused) {
        // A refused item still takes a ticket and a slot, but gets no engine and no passes;
        // finished() hands it out next time.
        it->result.error = refused.what();
        s.items.push_back(std::move(it));
        s.refused.push_back(ticket);
        return ticket;
    }
    it->engine = std::make_unique<prepared_engine>(added.deck);
    it->passes.resize(it->ascending.size());
    it->running = it->ascending.size();
    // `it` is empty after the move below. The reference stays good because the item is on the heap
    // and does not move when the vector grows.
    state::item& kept = *it;
    s.items.push_back(std::move(it));
    for (std::size_t k = 0; k < kept.ascending.size(); ++k) {
        s.places.push_back({ticket, k});
        s.pool.add({kept.ascending[k], &kept.engine->deck, &kept.engine->constants, s.max_cycles});
    }
    return ticket;
}

std::vector<std::pair<std::size_t, many_result>> many_stream::finished(std::chrono::milliseconds wait)
{
    state& s = *state_;
    std::vector<std::pair<std::size_t, many_result>> ended;
    // The exchange empties the list, so each refused item is handed out once.
    for (const std::size_t ticket : std::exchange(s.refused, {})) {
        ended.push_back(s.hand_out(ticket));
    }
    // With something to return already, or nothing running, the pool is only polled for passes
    // that have ended.
    if (!ended.empty() || !s.pool.busy()) {
        wait = std::chrono::milliseconds{0};
    }
    for (const std::size_t pass_ticket : s.pool.finished(wait)) {
        const state::place at = s.places[pass_ticket];
        state::item& it = *s.items[at.item];
        chosen_pass& p = it.passes[at.position];
        p.pass = s.pool.take(pass_ticket);
        p.results = pass_results(*p.pass);
        // Passes end in any order, but each is stored by its position, so after the last one they
        // stand in ascending speed.
        if (--it.running == 0) {
            keep_chosen_passes(it.result.run, *it.engine, it.passes);
            it.passes.clear();
            ended.push_back(s.hand_out(at.item));
        }
    }
    return ended;
}

bool many_stream::busy() const
{
    return state_->handed_out < state_->items.size();
}

std::vector<many_result> run_many_in_process(std::span<const many_item> items, const many_options& options)
{
    // Summed beforehand because the stream fixes its thread count when made: items with 2, 3 and 1
    // speeds give 6 expected passes.
    std::int64_t pass_count = 0;
    for (const many_item& item : items) {
        pass_count += static_cast<std::int64_t>(item.speeds.size());
    }
    many_stream stream(options.thread_count, pass_count, options.max_cycles);
    for (const many_item& item : items) {
        stream.add(item);
    }
    std::vector<many_result> results(items.size());
    while (stream.busy()) {
        for (auto& [ticket, result] : stream.finished(many_stream_wait)) {
            // Items were added in order to a new stream, so an item's ticket equals its index.
            results[ticket] = std::move(result);
        }
        // Asked again, so that the callback cannot end a run whose last item has just been handed
        // out.
        if (options.while_waiting && stream.busy()) {
            options.while_waiting();
        }
    }
    return results;
}

}  // namespace stirling
