#include "recordio/field_editors.hpp"

#include "recordio/console_line.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace stirling {

namespace {

void append_right_justified(std::string& out, std::string_view text, int w)
{
    const auto width = static_cast<std::size_t>(w);
    if (text.size() > width) {
        out.append(width, '*');
        return;
    }
    out.append(width - text.size(), ' ');
    out += text;
}

std::string right_justified(std::string_view text, int w)
{
    std::string field;
    append_right_justified(field, text, w);
    return field;
}

std::string_view non_finite_text(double value, int w)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (value > 0) {
        return w == 3 ? "Inf" : "+Inf";
    }
    return "-Inf";
}

// The F field of a finite value, from its text rounded to d decimals.
void append_fitted(std::string& out, std::string_view text, int w)
{
    const auto width = static_cast<std::size_t>(w);
    if (text.size() <= width) {
        append_right_justified(out, text, w);
        return;
    }

    const bool negative = text.front() == '-';
    const std::string_view magnitude = negative ? text.substr(1) : text;
    const bool zero_integer_part = magnitude.size() >= 2 && magnitude[0] == '0' && magnitude[1] == '.';

    // One character too long: the leading 0 of the integer part goes.
    if (text.size() == width + 1 && zero_integer_part) {
        if (negative) {
            out += '-';
        }
        out += magnitude.substr(1);
        return;
    }

    // Two characters too long, a negative zero at this precision: both the
    // sign and the leading 0 go.
    if (text.size() == width + 2 && negative && zero_integer_part &&
        magnitude.substr(2).find_first_not_of('0') == std::string_view::npos) {
        out += magnitude.substr(1);
        return;
    }

    out.append(width, '*');
}

// The largest double has 309 integer digits: with the sign, the point and
// d decimals, a value's text takes at most d + 312 characters.
constexpr std::size_t stack_text_bytes = 400;

}  // namespace

void append_edit_fixed(std::string& out, double value, int w, int d)
{
    if (!std::isfinite(value)) {
        append_right_justified(out, non_finite_text(value, w), w);
        return;
    }

    // std::to_chars with a precision formats the exact binary value rounded
    // to nearest, ties to even, like printf("%.*f") in the C locale. It keeps
    // the minus sign of -0.0 and of negative values that round to zero.
    const std::size_t needed = static_cast<std::size_t>(d) + 320;
    std::array<char, stack_text_bytes> stack_buffer;
    std::string heap_buffer;
    char* buffer = stack_buffer.data();
    if (needed > stack_buffer.size()) {
        heap_buffer.resize(needed);
        buffer = heap_buffer.data();
    }
    const auto result = std::to_chars(buffer, buffer + needed - 1, value, std::chars_format::fixed, d);
    char* end = result.ptr;
    if (d == 0) {
        *end++ = '.';  // an F field always shows its point
    }
    append_fitted(out, std::string_view(buffer, static_cast<std::size_t>(end - buffer)), w);
}

std::string edit_fixed(double value, int w, int d)
{
    std::string field;
    field.reserve(static_cast<std::size_t>(w));
    append_edit_fixed(field, value, w, d);
    return field;
}

std::string edit_integer(std::int32_t value, int w)
{
    std::array<char, 16> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return right_justified(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())), w);
}

std::string_view scan_status_reason(scan_status status)
{
    switch (status) {
    case scan_status::ok:
        return "";
    case scan_status::bad_real:
        return "Bad value during floating point read";
    case scan_status::bad_integer:
        return "Bad value during integer read";
    case scan_status::integer_overflow:
        return "Value overflowed during integer read";
    }
    return "";
}

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Largest exponent a real field may carry.
constexpr long max_field_exponent = 999999;

}  // namespace

fixed_scan scan_fixed(std::string_view field, int d)
{
    constexpr fixed_scan bad{scan_status::bad_real, 0.0};

    std::size_t pos = field.find_first_not_of(' ');
    if (pos == std::string_view::npos) {
        return {scan_status::ok, 0.0};
    }

    bool negative = false;
    if (field[pos] == '+' || field[pos] == '-') {
        negative = field[pos] == '-';
        ++pos;
        if (pos == field.size()) {
            return bad;
        }
    }

    // The mantissa digits without leading zeros (a field holds at most a few
    // dozen of them), and the count of digits after the point.
    std::string digits;
    bool any_digit = false;
    bool point_seen = false;
    long decimals = 0;
    bool exponent_open = false;
    bool exponent_negative = false;
    long exponent = 0;

    for (; pos < field.size(); ++pos) {
        const char c = field[pos];
        if (c == ' ') {
            continue;
        }
        if (exponent_open) {
            if (!is_digit(c)) {
                return bad;
            }
            exponent = exponent * 10 + (c - '0');
            if (exponent > max_field_exponent) {
                return bad;
            }
            continue;
        }
        if (is_digit(c)) {
            any_digit = true;
            if (point_seen) {
                ++decimals;
            }
            if (!digits.empty() || c != '0') {
                digits += c;  // leading zeros add nothing to the value
            }
            continue;
        }
        if (c == '.') {
            if (point_seen) {
                return bad;
            }
            point_seen = true;
            continue;
        }
        if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
            exponent_open = true;
            // Blanks after the letter are skipped, then an optional sign.
            std::size_t next = pos + 1;
            while (next < field.size() && field[next] == ' ') {
                ++next;
            }
            if (next < field.size() && (field[next] == '+' || field[next] == '-')) {
                exponent_negative = field[next] == '-';
                pos = next;
            }
            continue;
        }
        if (c == '+' || c == '-') {
            exponent_open = true;
            exponent_negative = c == '-';
            continue;
        }
        return bad;
    }

    if (!any_digit) {
        return bad;
    }

    // value = digits x 10^scale, with the implied decimals of a pointless field.
    long scale = (exponent_negative ? -exponent : exponent) - (point_seen ? decimals : static_cast<long>(d));

    double magnitude = 0.0;
    if (!digits.empty()) {
        // The decimal exponent of the leading digit decides overflow and
        // underflow before the exact conversion is asked.
        const long leading_exponent = scale + static_cast<long>(digits.size()) - 1;
        if (leading_exponent > 400) {
            magnitude = HUGE_VAL;
        } else if (leading_exponent < -400) {
            magnitude = 0.0;
        } else {
            std::string text = digits;
            text += 'e';
            text += std::to_string(scale);
            const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
            if (result.ec == std::errc::result_out_of_range) {
                magnitude = leading_exponent > 0 ? HUGE_VAL : 0.0;
            }
        }
    }
    return {scan_status::ok, negative ? -magnitude : magnitude};
}

integer_scan scan_integer(std::string_view field)
{
    std::size_t pos = field.find_first_not_of(' ');
    if (pos == std::string_view::npos) {
        return {scan_status::ok, 0};
    }

    bool negative = false;
    if (field[pos] == '+' || field[pos] == '-') {
        negative = field[pos] == '-';
        ++pos;
        if (pos == field.size()) {
            return {scan_status::bad_integer, 0};
        }
    }

    constexpr std::int64_t largest = 2147483647;
    std::int64_t magnitude = 0;
    bool overflow = false;
    for (; pos < field.size(); ++pos) {
        const char c = field[pos];
        if (c == ' ') {
            continue;
        }
        if (!is_digit(c)) {
            return {scan_status::bad_integer, 0};
        }
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > largest) {
            overflow = true;
            magnitude = largest + 1;  // saturate; keep scanning for bad characters
        }
    }
    if (overflow) {
        return {scan_status::integer_overflow, 0};
    }
    const auto value = static_cast<std::int32_t>(magnitude);
    return {scan_status::ok, negative ? -value : value};
}

namespace {

// "123.45", "0.000012", "4130000.0"
std::string plain_decimal(const decimal_digits& v)
{
    const auto k = static_cast<int>(v.digits.size());
    if (v.exponent < 0) {
        return "0." + std::string(static_cast<std::size_t>(-v.exponent - 1), '0') + v.digits;
    }
    const int integer_digits = v.exponent + 1;
    if (k <= integer_digits) {
        return v.digits + std::string(static_cast<std::size_t>(integer_digits - k), '0') + ".0";
    }
    return v.digits.substr(0, static_cast<std::size_t>(integer_digits)) + "." +
           v.digits.substr(static_cast<std::size_t>(integer_digits));
}

// "1.5E-7", "2.0E+20"
std::string with_exponent(const decimal_digits& v)
{
    std::string text = v.digits.substr(0, 1) + ".";
    text += v.digits.size() > 1 ? v.digits.substr(1) : "0";
    text += v.exponent < 0 ? "E-" : "E+";
    text += std::to_string(std::abs(v.exponent));
    return text;
}

}  // namespace

std::optional<std::string> spell_fixed_input(double value, int w, int d)
{
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const std::string sign = std::signbit(value) ? "-" : "";
    std::string text;
    if (value == 0) {
        text = sign + "0.0";
    } else {
        const decimal_digits v = shortest_digits(value);
        const bool plain = v.exponent >= -5 && v.exponent < 15;
        text = sign + (plain ? plain_decimal(v) : with_exponent(v));
        if (text.size() > static_cast<std::size_t>(w)) {
            // The other spelling may be the narrower one.
            text = sign + (plain ? with_exponent(v) : plain_decimal(v));
        }
    }
    if (text.size() > static_cast<std::size_t>(w)) {
        return std::nullopt;
    }
    // The reader decides: only a text it reads back to the same bits is given.
    const fixed_scan back = scan_fixed(text, d);
    if (back.status != scan_status::ok || std::signbit(back.value) != std::signbit(value) || back.value != value) {
        return std::nullopt;
    }
    return right_justified(text, w);
}

}  // namespace stirling
