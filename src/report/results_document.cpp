/*
 * Writes a complete results report from values held in memory. The document is checked for
 * matching part sizes first, then its parts go out in file order: deck, speed blocks, engine
 * report, speed table. The file version adds connecting, cutting and closing around that.
 */
#include "report/results_document.hpp"

#include "recordio/run_failure.hpp"

#include <numeric>
#include <stdexcept>

namespace stirling {

void check_results_document(const results_document& document)
{
    const std::size_t speeds = document.summaries.size();
    if (document.row_counts.size() != speeds || document.speed_table.size() != speeds) {
        throw std::invalid_argument("a results document needs one row count and one speed table row per summary");
    }
    // The `std::size_t{0}` start value makes the sum run in `std::size_t`; a plain 0 would add up
    // in int.
    if (std::accumulate(document.row_counts.begin(), document.row_counts.end(), std::size_t{0}) !=
        document.rows.size()) {
        throw std::invalid_argument("the row counts of a results document do not add up to its rows");
    }
}

void write_results_document(file_unit& results, const results_document& document)
{
    check_results_document(document);
    echo_input_deck(results, document.deck);
    // Runs on across speeds and is never reset: row counts of 2 and 3 give the first speed rows 0
    // and 1, the second rows 2 to 4.
    std::size_t next_row = 0;
    for (std::size_t i = 0; i < document.summaries.size(); ++i) {
        write_speed_block_head(results);
        for (std::size_t n = 0; n < document.row_counts[i]; ++n) {
            write_crank_angle_row(results, document.rows[next_row++]);
        }
        write_speed_summary(results, document.summaries[i]);
    }
    write_engine_report(results, document.engine);
    write_speed_table(results, document.speed_table);
}

void write_results_file(int directory_fd, std::string_view name, const results_document& document)
{
    // A document that does not hold together leaves the file untouched.
    check_results_document(document);
    // Declared outside the try block so that the handler can still reach the unit and close it.
    file_unit results;
    connect_unit(results, directory_fd, 2, name, unit_status::unknown, unit_use::reading_and_writing);
    try {
        write_results_document(results, document);
        cut_unit(results, "write_results_file");
        disconnect_unit(results, "write_results_file");
    } catch (const run_failure&) {
        // As in a failed run: what was written before the failure stays.
        close_unit_ignoring_errors(results);
        throw;
    }
}

}  // namespace stirling
