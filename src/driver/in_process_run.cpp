#include "driver/in_process_run.hpp"

#include "engine/engine_constants.hpp"
#include "recordio/run_failure.hpp"
#include "report/engine_report.hpp"
#include "report/speed_summary.hpp"
#include "simulation/mixed_passes.hpp"

#include <cfenv>
#include <memory>
#include <stdexcept>

namespace stirling {

input_deck read_deck_file(int directory_fd, std::string_view name)
{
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
        std::fesetround(FE_TONEAREST);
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
    if (const auto notice = settling_notice(pass)) {
        run.notices.push_back(*notice);
        run.unsettled_speeds.push_back(pass.speed);
    }
    results_document& document = run.document;
    document.rows.insert(document.rows.end(), pass.record.rows.begin(), pass.record.rows.end());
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
    const sweep_result sweep = run_speed_sweep(engine.deck, engine.constants, options.sweep, on_pass, keep_notice);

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
    if (options.progress) {
        chosen.on_pass = [&](const time_stepping& pass, const speed_results& r) {
            options.progress(pass.speed, r.power);
        };
    }
    const std::vector<chosen_pass> passes = simulate_chosen_speeds(speeds, engine.deck, engine.constants, chosen);
    keep_chosen_passes(run, engine, passes);
    return run;
}

std::vector<many_result> run_many_in_process(std::span<const many_item> items, const many_options& options)
{
    std::vector<many_result> results(items.size());
    // Each item's engine and its speeds in ascending order; its passes'
    // requests point at the engine, so it stays where it was made.
    std::vector<std::unique_ptr<prepared_engine>> engines(items.size());
    std::vector<std::vector<double>> ascending(items.size());
    std::vector<pass_request> requests;
    for (std::size_t i = 0; i < items.size(); ++i) {
        results[i].run.document.deck = items[i].deck;
        try {
            ascending[i] = check_chosen_speeds(items[i].speeds);
        } catch (const std::invalid_argument& refused) {
            results[i].error = refused.what();
            continue;
        }
        engines[i] = std::make_unique<prepared_engine>(items[i].deck);
        for (const double speed : ascending[i]) {
            requests.push_back({speed, &engines[i]->deck, &engines[i]->constants, options.max_cycles});
        }
    }

    mixed_passes_options mixed;
    mixed.thread_count = options.thread_count;
    mixed.while_waiting = options.while_waiting;
    std::vector<std::unique_ptr<time_stepping>> passes = simulate_mixed_passes(requests, mixed);

    std::size_t next = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (engines[i] == nullptr) {
            continue;
        }
        std::vector<chosen_pass> chosen;
        chosen.reserve(ascending[i].size());
        for (std::size_t k = 0; k < ascending[i].size(); ++k, ++next) {
            chosen_pass p;
            p.pass = std::move(passes[next]);
            p.results = pass_results(*p.pass);
            chosen.push_back(std::move(p));
        }
        keep_chosen_passes(results[i].run, *engines[i], chosen);
    }
    return results;
}

}  // namespace stirling
