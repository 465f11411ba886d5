#include "driver/in_process_run.hpp"

#include "engine/engine_constants.hpp"
#include "recordio/run_failure.hpp"
#include "report/engine_report.hpp"
#include "report/speed_summary.hpp"

#include <cfenv>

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

in_process_run run_in_process(const input_deck& deck_as_read, const in_process_options& options)
{
    std::fesetround(FE_TONEAREST);
    in_process_run run;
    run.document.deck = deck_as_read;

    input_deck deck = deck_as_read;
    convert_deck_units(deck);
    const engine_constants constants = derive_engine_constants(deck);

    results_document& document = run.document;
    const auto keep_pass = [&](const time_stepping& pass, const speed_results& r) {
        if (const auto notice = settling_notice(pass)) {
            run.notices.push_back(*notice);
            run.unsettled_speeds.push_back(pass.speed);
        }
        document.rows.insert(document.rows.end(), pass.record.rows.begin(), pass.record.rows.end());
        document.row_counts.push_back(pass.record.rows.size());
        document.summaries.push_back(summarise_speed(summary_inputs(pass, r)));
        if (options.progress) {
            options.progress(pass.speed, r.power);
        }
    };
    const auto keep_notice = [&](const std::string& message) { run.notices.push_back(message); };
    const sweep_result sweep = run_speed_sweep(deck, constants, options.sweep, keep_pass, keep_notice);

    document.engine = summarise_engine({sweep.max_volume, sweep.min_volume, sweep.total_mass, constants.heater_volume,
                                        deck.regen_void_volume, constants.cooler_volume, deck.gas_constant});
    document.speed_table =
        speed_table_rows(sweep.speed, sweep.power_table, sweep.efficiency_table, sweep.pressure_table);
    return run;
}

}  // namespace stirling
