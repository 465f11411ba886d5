// Fixed-width field editors of the record layer: the text of one F or I
// field on output, and the value of one F or I field on input.
//
// Every function here is pure. Output fields are right-justified and never
// widened: a value too wide for its field prints as asterisks across it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stirling {

// The w characters of an Fw.d field holding `value`: the exact binary value
// rounded half to even at d decimals, "+Inf", "-Inf" ("Inf" at w = 3),
// "NaN", or w asterisks when the text does not fit.
std::string edit_fixed(double value, int w, int d);

// The same field appended to `out`.
void append_edit_fixed(std::string& out, double value, int w, int d);

// The w characters of an Iw field holding `value`, or w asterisks.
std::string edit_integer(std::int32_t value, int w);

enum class scan_status {
    ok,
    bad_real,          // "Bad value during floating point read"
    bad_integer,       // "Bad value during integer read"
    integer_overflow,  // "Value overflowed during integer read"
};

// The reason text a failed field read reports.
std::string_view scan_status_reason(scan_status status);

struct fixed_scan {
    scan_status status = scan_status::ok;
    double value = 0.0;
};

struct integer_scan {
    scan_status status = scan_status::ok;
    std::int32_t value = 0;
};

// Reads the text of one Fw.d input field (at most w characters; positions
// beyond the record's end are not part of it). Blanks are ignored anywhere;
// a mantissa without a decimal point has d implied decimals; the result is
// the double nearest to the decimal value, ties to even.
fixed_scan scan_fixed(std::string_view field, int d);

// Reads the text of one Iw input field: blanks ignored, an optional sign,
// digits, a magnitude of at most 2147483647.
integer_scan scan_integer(std::string_view field);

// The text of an Fw.d input field that reads back to exactly `value`, for
// writing a deck: the shortest digits that identify the double, always with
// a decimal point (so no decimals are implied), right-justified in w
// columns. Plain decimals for magnitudes from 1e-5 below 1e15 and for zero,
// a mantissa and an "E" exponent otherwise. Empty when the value is
// infinite or NaN, or when no such text fits in w columns.
std::optional<std::string> spell_fixed_input(double value, int w, int d);

}  // namespace stirling
