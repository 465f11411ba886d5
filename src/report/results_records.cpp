#include "report/results_records.hpp"

#include "recordio/field_editors.hpp"

#include <span>

namespace stirling {

namespace {

struct fixed_field {
    int width;
    int decimals;
};

// "(1X,F16.3,5X,F10.6,5X,F17.3,5X,F18.3,5X,F21.11,5X,F22.11,5X,F24.10,5X,F25.10,
//   5X,F22.3,5X,F23.3,5X,F24.3,5X,F19.5,5X,F22.5,5X,F27.5,5X,F24.10,5X,F17.5)"
constexpr std::array<fixed_field, crank_angle_columns> crank_angle_fields{{
    {16, 3}, {10, 6}, {17, 3}, {18, 3}, {21, 11}, {22, 11}, {24, 10}, {25, 10},
    {22, 3}, {23, 3}, {24, 3}, {19, 5}, {22, 5}, {27, 5}, {24, 10}, {17, 5},
}};

// "(1X,F16.3,5X,F11.3,5X,F21.3,5X,F11.3,5X,F27.3)"
constexpr std::array<fixed_field, speed_table_columns> speed_table_fields{{
    {16, 3}, {11, 3}, {21, 3}, {11, 3}, {27, 3},
}};

constexpr std::size_t gap_between_columns = 5;

// A blank in column 1, then the fields with five blanks between neighbours.
std::string table_row_text(std::span<const fixed_field> fields, std::span<const double> values)
{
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
    std::string text = " ";
    text += label;
    append_edit_fixed(text, value, 20, 10);
    return text;
}

std::string crank_angle_row_text(const crank_angle_values& values)
{
    return table_row_text(crank_angle_fields, values);
}

std::string speed_table_row_text(const speed_table_values& values)
{
    return table_row_text(speed_table_fields, values);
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
