/*
 * Carries one run from the deck to the finished report. The deck is read, echoed and converted
 * before the constants are derived from it, and the speed sweep then hands its results back
 * through two callbacks that write to the report, the console and the error stream. What the sweep
 * returns feeds the closing engine report and speed table. A run_failure thrown along the way
 * reaches one handler, which gets both file units and supplies the exit status.
 */
#include "driver/run_driver.hpp"

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "recordio/console_line.hpp"
#include "recordio/file_unit.hpp"
#include "recordio/run_failure.hpp"
#include "report/engine_report.hpp"
#include "report/results_records.hpp"
#include "report/speed_summary.hpp"
#include "simulation/speed_sweep.hpp"

#include <algorithm>
#include <array>
#include <cfenv>
#include <new>

namespace stirling {

namespace {

constexpr std::string_view progress_text = "Calculating results for an engine frequency (Hz) of ";

void write_notice(int error_fd, const std::string& message)
{
    write_standard_stream(error_fd, 0, "stirling-sim: " + message + "\n", "run_speed_sweep");
}

}  // namespace

int run_stirling(const run_options& options)
{
    // IEEE double, rounding to nearest, every floating-point exception masked:
    // unsuitable values yield infinities and NaN instead of stopping the run.
    std::fesetround(FE_TONEAREST);
    install_memory_exhaustion_handler();

    // Both units live outside the try block so that the run_failure handler can still reach them.
    // Either may be unconnected by then, as when the first connect_unit fails.
    file_unit input;
    file_unit results;
    const console_unit console{options.console_fd, 6};
    try {
        connect_unit(input, options.directory_fd, 1, "input", unit_status::old_file, unit_use::reading);
        connect_unit(results, options.directory_fd, 2, "results", unit_status::unknown,
                     unit_use::reading_and_writing);

        input_deck deck = read_input_deck(input);
        // The echo comes before convert_deck_units, which changes the deck in place, so the report
        // shows the values as they were read. The constants need the converted ones.
        echo_input_deck(results, deck);
        convert_deck_units(deck);
        const engine_constants constants = derive_engine_constants(deck);

        sweep_options sweep_opts;
        sweep_opts.thread_count = options.thread_count;
        sweep_opts.max_speed = options.max_speed;
        sweep_opts.max_cycles = options.max_cycles;
        // Each speed's block as it comes, its progress line after the block's
        // head and before its rows.
        const auto write_speed_block = [&](const time_stepping& pass, const speed_results& r) {
            write_speed_block_head(results);
            write_free_line(console, {progress_text, pass.speed});
            // The notice goes to the error stream, so the rows of the report stay the same with or
            // without it.
            if (const auto notice = settling_notice(pass)) {
                write_notice(options.error_fd, *notice);
            }
            for (const crank_angle_values& row : pass.record.rows) {
                write_crank_angle_row(results, row);
            }
            write_speed_summary(results, summarise_speed(summary_inputs(pass, r)));
        };
        const auto notice = [&](const std::string& message) { write_notice(options.error_fd, message); };
        // Both callbacks capture locals by reference, and those outlive this call. The volumes,
        // mass and tables used below exist only once it has returned.
        const sweep_result sweep = run_speed_sweep(deck, constants, sweep_opts, write_speed_block, notice);

        write_engine_report(results, summarise_engine({sweep.max_volume, sweep.min_volume, sweep.total_mass,
                                                       constants.heater_volume, deck.regen_void_volume,
                                                       constants.cooler_volume, deck.gas_constant}));
        write_speed_table(results, speed_table_rows(sweep.speed, sweep.power_table, sweep.efficiency_table,
                                                    sweep.pressure_table));
        write_free_line(console, {"...Done!"});
        cut_unit(results, "run_stirling");
        disconnect_unit(results, "run_stirling");
        // The deck was only read, so a failed close here loses nothing of the report and leaves
        // the status at 0.
        close_unit_ignoring_errors(input);
        return 0;
    } catch (const run_failure& failure) {
        const std::array<file_unit*, 2> units{&input, &results};
        return fail_run(failure, units, options.error_fd);
    } catch (const std::bad_alloc&) {
        // Memory ran out on a simulating thread and was handed over here.
        end_run_out_of_memory();
    }
}

}  // namespace stirling
