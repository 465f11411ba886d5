// Free-format console lines: the progress and closing lines on standard
// output. Every item takes only the room its value needs; each line is one
// write of its characters and CR LF.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace stirling {

// The console stream a run writes its lines to (unit 6).
struct console_unit {
    int fd = 1;
    int number = 6;
};

// The shortest decimal digits that read back to a finite nonzero double,
// with the decimal exponent of the first digit: value = d1.d2...dk x 10^exponent.
struct decimal_digits {
    std::string digits;
    int exponent = 0;
};

decimal_digits shortest_digits(double value);

// The free-format text of a double: "1.", "12.", "123.5", "0.001",
// "1.E+7", "1.5E-7", "-0.", "+Inf", "NaN".
std::string free_format(double value);

using free_item = std::variant<std::string_view, double>;

// Assembles one console line: a blank before the first item and between
// items, text items as they stand, doubles in free format, then CR LF.
std::string free_line_text(const std::vector<free_item>& items);

// Writes one console line at once; a refused write ends the run.
void write_free_line(const console_unit& console, const std::vector<free_item>& items);

}  // namespace stirling
