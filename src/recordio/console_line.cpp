#include "recordio/console_line.hpp"

#include "recordio/file_unit.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace stirling {

namespace {

// The digits of `text` ("d.ddde+xx" as std::to_chars writes it in
// scientific form) without the point, and the exponent.
decimal_digits split_scientific(std::string_view text)
{
    const std::size_t e_pos = text.find('e');
    decimal_digits out;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') {
            out.digits += c;
        }
    }
    const std::string_view exponent_text = text.substr(e_pos + 1);
    int magnitude = 0;
    std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), magnitude);
    out.exponent = exponent_text.front() == '-' ? -magnitude : magnitude;
    return out;
}

void drop_trailing_zeros(std::string& digits)
{
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
}

// `digits` plus one unit in its last place; a carry out of the first digit
// raises the exponent.
decimal_digits next_up(decimal_digits number)
{
    std::string& digits = number.digits;
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') {
        digits[--i] = '0';
    }
    if (i == 0) {
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        ++number.exponent;
    } else {
        ++digits[i - 1];
    }
    drop_trailing_zeros(digits);
    return number;
}

// The double that d1.d2...dk x 10^exponent reads back to.
double read_back(const decimal_digits& number)
{
    const int last_digit_exponent = number.exponent - static_cast<int>(number.digits.size()) + 1;
    const std::string text = number.digits + 'e' + std::to_string(last_digit_exponent);
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

decimal_digits shortest_digits(double value)
{
    const double magnitude = std::fabs(value);

    // std::to_chars without a precision gives the shortest digits that read
    // back to the same double, nearest to the exact value among those; an
    // interval end counts only for an even significand, as it should.
    std::array<char, 64> buffer{};
    const auto shortest =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
    decimal_digits out =
        split_scientific(std::string_view(buffer.data(), static_cast<std::size_t>(shortest.ptr - buffer.data())));
    drop_trailing_zeros(out.digits);

    // When the exact value lies halfway between two candidates of that
    // length, std::to_chars keeps the even last digit; the console format
    // rounds such a tie up. A tie means the exact expansion is the candidate
    // followed by a single 5. Every double's exact expansion has at most 767
    // significant digits.
    std::array<char, 800> exact_buffer{};
    const auto exact = std::to_chars(exact_buffer.data(), exact_buffer.data() + exact_buffer.size(), magnitude,
                                     std::chars_format::scientific, 780);
    decimal_digits expansion = split_scientific(
        std::string_view(exact_buffer.data(), static_cast<std::size_t>(exact.ptr - exact_buffer.data())));
    drop_trailing_zeros(expansion.digits);
    const std::size_t k = out.digits.size();
    if (expansion.exponent == out.exponent && expansion.digits.size() == k + 1 && expansion.digits.back() == '5' &&
        expansion.digits.compare(0, k, out.digits) == 0) {
        const decimal_digits up = next_up(out);
        if (read_back(up) == magnitude) {
            return up;
        }
    }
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
