#include "recordio/console_line.hpp"

#include "recordio/file_unit.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace stirling {

decimal_digits shortest_digits(double value)
{
    // std::to_chars without a precision gives the shortest digits that read
    // back to the same double, nearest to the exact value among those.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                      std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

    const std::size_t e_pos = text.find('e');
    decimal_digits out;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') {
            out.digits += c;
        }
    }
    while (out.digits.size() > 1 && out.digits.back() == '0') {
        out.digits.pop_back();
    }
    const std::string_view exponent_text = text.substr(e_pos + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    int magnitude = 0;
    std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), magnitude);
    out.exponent = negative_exponent ? -magnitude : magnitude;
    return out;
}

std::string free_format(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    std::string text = std::signbit(value) ? "-" : "";
    if (value == 0.0) {
        return text + "0.";
    }

    // Exponents 0 to 6 print positionally, -1 to -6 as 0.000ddd, the rest
    // with an exponent part.
    const decimal_digits shortest = shortest_digits(value);
    const std::string& digits = shortest.digits;
    const int e = shortest.exponent;
    if (e >= 0 && e <= 6) {
        const auto integer_digits = static_cast<std::size_t>(e) + 1;
        if (digits.size() <= integer_digits) {
            text += digits;
            text.append(integer_digits - digits.size(), '0');
            text += '.';
        } else {
            text += digits.substr(0, integer_digits);
            text += '.';
            text += digits.substr(integer_digits);
        }
    } else if (e >= -6 && e <= -1) {
        text += "0.";
        text.append(static_cast<std::size_t>(-e - 1), '0');
        text += digits;
    } else {
        text += digits.front();
        text += '.';
        text += digits.substr(1);
        text += 'E';
        text += e < 0 ? '-' : '+';
        text += std::to_string(std::abs(e));
    }
    return text;
}

std::string free_line_text(const std::vector<free_item>& items)
{
    // The first item is preceded by a blank, every later one by a blank
    // separator, except a text item that follows another text item.
    std::string line;
    bool previous_was_text = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto* text = std::get_if<std::string_view>(&items[i]);
        if (i == 0 || !(previous_was_text && text != nullptr)) {
            line += ' ';
        }
        previous_was_text = text != nullptr;
        if (text != nullptr) {
            line += *text;
        } else {
            line += free_format(std::get<double>(items[i]));
        }
    }
    line += "\r\n";
    return line;
}

void write_free_line(const console_unit& console, const std::vector<free_item>& items)
{
    const std::string line = free_line_text(items);
    write_standard_stream(console.fd, console.number, line, "write_free_line");
}

}  // namespace stirling
