/*
 * Formats the records of the results file and hands each one to `write_record`. Table rows are
 * driven by the column layouts, so a change of width or decimals belongs there and not here. Each
 * write function passes its own name as the statement that a failure report shows.
 */
#include "report/results_records.hpp"

#include "recordio/field_editors.hpp"

#include <span>

namespace stirling {

namespace {

// A blank in column 1, then the fields with five blanks between neighbours.
std::string table_row_text(std::span<const report_column> fields, std::span<const double> values)
{
    // `values` is indexed by the position in `fields`, so it needs at least as many entries; the
    // callers' arrays share one column constant with their layout. The 512 reserved characters
    // hold the longest row, 1 + 331 of fields + 15 gaps of 5 = 407, without regrowth.
    std::string text;
    text.reserve(512);
    text += ' ';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text.append(gap_between_columns, ' ');
        }
        append_edit_fixed(text, values[i], fields[i].width, fields[i].decimals);
    }
    return text;
}

}  // namespace

std::string labelled_value_text(std::string_view label, double value)
{
    // The label brings its own trailing blank or equals sign; nothing is put between it and the
    // number. A 34-character label gives a record of 1 + 34 + 20 = 55 characters.
    std::string text = " ";
    text += label;
    append_edit_fixed(text, value, labelled_value_width, labelled_value_decimals);
    return text;
}

std::string crank_angle_row_text(const crank_angle_values& values)
{
    return table_row_text(crank_angle_layout, values);
}

std::string speed_table_row_text(const speed_table_values& values)
{
    return table_row_text(speed_table_layout, values);
}

void write_blank_record(file_unit& results)
{
    write_record(results, " ", "write_blank_record");
}

void write_text_record(file_unit& results, std::string_view text)
{
    write_record(results, text, "write_text_record");
}

void write_header_record(file_unit& results, std::string_view text)
{
    // The leading blank matches the one in column 1 of the rows, so the 106-character speed table
    // title becomes as wide as its 107-character rows.
    std::string record = " ";
    record += text;
    write_record(results, record, "write_header_record");
}

void write_labelled_value(file_unit& results, std::string_view label, double value)
{
    write_record(results, labelled_value_text(label, value), "write_labelled_value");
}

void write_crank_angle_row(file_unit& results, const crank_angle_values& values)
{
    write_record(results, crank_angle_row_text(values), "write_crank_angle_row");
}

void write_speed_block_head(file_unit& results)
{
    write_blank_record(results);
    write_blank_record(results);
    write_blank_record(results);
    write_header_record(results, crank_angle_header);
}

void write_speed_table_row(file_unit& results, const speed_table_values& values)
{
    write_record(results, speed_table_row_text(values), "write_speed_table_row");
}

}  // namespace stirling
