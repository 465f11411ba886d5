// A whole "results" report held as values: the deck as read, every speed's
// crank-angle rows and summary, the engine report and the speed table.
// Written record by record with the same record writers as a streaming run,
// so a document taken from a sweep gives that run's bytes.
#pragma once

#include "engine/input_deck.hpp"
#include "recordio/file_unit.hpp"
#include "report/engine_report.hpp"
#include "report/results_records.hpp"
#include "report/speed_summary.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace stirling {

struct results_document {
    input_deck deck;                           // values as read (file units) and labels
    std::vector<crank_angle_values> rows;      // every speed's rows, speed after speed
    std::vector<std::size_t> row_counts;       // rows of each speed, in speed order
    std::vector<speed_summary> summaries;      // one per speed
    engine_report engine;
    std::vector<speed_table_values> speed_table;  // one row per speed
};

// Throws std::invalid_argument when the parts do not belong together: a
// row count or table row per summary, and as many rows as the counts add up to.
void check_results_document(const results_document& document);

// Writes every record of the document to `results`, in file order.
void write_results_document(file_unit& results, const results_document& document);

// Writes the document as the file `name` in the folder `directory_fd`,
// replacing an older file of that name as the program does. A refused
// connect or write throws `run_failure`.
void write_results_file(int directory_fd, std::string_view name, const results_document& document);

}  // namespace stirling
