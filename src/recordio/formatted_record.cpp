/*
 * Turns the next record of a unit into one typed value. The three readers share a path: take a
 * record, cut the field from its front, convert it, and throw `run_failure` when no record is left
 * or a numeric scan is not ok. A failed scan has already used up its record.
 */
#include "recordio/formatted_record.hpp"

#include "recordio/field_editors.hpp"
#include "recordio/run_failure.hpp"

namespace stirling {

namespace {

[[noreturn]] void fail_read(const file_unit& unit, std::string_view statement, std::string_view reason)
{
    throw run_failure{std::string(statement), failure_site::file_unit, unit.number, unit.file_name,
                      std::string(reason), 0};
}

// The record a field is taken from; a request past the last record fails.
std::string take_record(file_unit& unit, std::string_view statement)
{
    input_record record = next_input_record(unit, statement);
    if (record.at_end) {
        fail_read(unit, statement, "End of file");
    }
    return std::move(record.text);
}

// A record shorter than w gives a shorter field, not an error: 5 characters read with w = 21 yield
// those 5.
std::string_view field_of(std::string_view record, int w)
{
    return record.substr(0, static_cast<std::size_t>(w));
}

}  // namespace

std::string read_text_field(file_unit& unit, std::size_t length, std::string_view statement)
{
    std::string text = take_record(unit, statement);
    // Cuts or pads to exactly `length`: "AB" with length 4 becomes "AB" and two blanks.
    text.resize(length, ' ');
    return text;
}

double read_fixed_field(file_unit& unit, int w, int d, std::string_view statement)
{
    // The record stays in a named local because `field_of` returns a view into it.
    const std::string record = take_record(unit, statement);
    const fixed_scan scan = scan_fixed(field_of(record, w), d);
    if (scan.status != scan_status::ok) {
        fail_read(unit, statement, scan_status_reason(scan.status));
    }
    return scan.value;
}

std::int32_t read_integer_field(file_unit& unit, int w, std::string_view statement)
{
    const std::string record = take_record(unit, statement);
    const integer_scan scan = scan_integer(field_of(record, w));
    if (scan.status != scan_status::ok) {
        fail_read(unit, statement, scan_status_reason(scan.status));
    }
    return scan.value;
}

}  // namespace stirling
