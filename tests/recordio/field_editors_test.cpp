// Fixed-width F and I fields: the text written for a value, and the value
// read from a field's text.
#include "recordio/field_editors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace stirling {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// This is 2^-1074, so its exact decimal text has 1074 decimals; the widths near 1076 in the tests
// below come from that.
constexpr double denorm_min = std::numeric_limits<double>::denorm_min();

// ---------------------------------------------------------------------------
// Exact decimal expansions, built digit by digit so that the long expected
// texts below do not depend on any floating-point formatting.

// `digits` (a decimal integer) times `factor`, `count` times over.
std::string times(std::string digits, unsigned factor, int count)
{
    // Each pass is a schoolbook multiplication from the last digit to the first. "25" times 5
    // writes 5 and carries 2, then 2 x 5 + 2 = 12 writes 2 and carries 1, which is put in front:
    // "125".
    for (int n = 0; n < count; ++n) {
        unsigned carry = 0;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            const unsigned product = static_cast<unsigned>(*it - '0') * factor + carry;
            *it = static_cast<char>('0' + product % 10);
            carry = product / 10;
        }
        // Digits are inserted in front only after the reverse walk has ended, because an insertion
        // would invalidate its iterators. The loop also copes with a carry of several digits,
        // lowest first, though factors of 2 and 5 leave at most one.
        while (carry != 0) {
            digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
            carry /= 10;
        }
    }
    return digits;
}

// The exact decimal text of m x 2^-n (m odd, small), "0." and n decimals.
std::string exact_binary_fraction(unsigned m, int n)
{
    // Since 2^-n equals 5^n x 10^-n, multiplying by 5 is enough and no division is needed. For m =
    // 1 and n = 5 the digits are "3125".
    const std::string digits = times(std::to_string(m), 5, n);  // m x 5^n, scaled by 10^-n
    // Zeros fill the decimals up to n: "3125" with n = 5 becomes "0.03125". The value must be
    // below 1, as otherwise there could be more than n digits and the unsigned subtraction would
    // wrap around.
    return "0." + std::string(static_cast<std::size_t>(n) - digits.size(), '0') + digits;
}

// The 309 integer digits of the largest double, (2^53 - 1) x 2^971.
std::string dbl_max_digits()
{
    // The starting digits are 2^53 - 1, the largest 53-bit significand; doubling them 971 times as
    // text stays exact.
    return times("9007199254740991", 2, 971);
}

// Serves failure messages only. Seventeen significant digits tell any two different finite doubles
// apart, and the longest such text, with sign and three-digit exponent, has 24 characters, well
// within the buffer.
std::string text_of(double value)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Same double, bit for bit: tells minus zero from zero and NaN payloads apart.
::testing::AssertionResult same_double(double actual, double expected)
{
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << text_of(actual) << ", expected " << text_of(expected);
}

// ---------------------------------------------------------------------------
// edit_fixed

struct fixed_case {
    double value;
    int w;
    int d;
    // The whole field with its leading blanks or asterisks, so that comparing the text also checks
    // that it is exactly w columns wide.
    std::string expected;
};

void expect_fixed_cases(const std::vector<fixed_case>& cases)
{
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the message
    // names the value and the format because the table row itself is not shown.
    for (const fixed_case& c : cases) {
        EXPECT_EQ(edit_fixed(c.value, c.w, c.d), c.expected)
            << text_of(c.value) << " in F" << c.w << "." << c.d;
    }
}

TEST(EditFixed, RoundsTheExactBinaryValueHalfToEven)
{
    // The stored binary value decides, not the decimal typed here. 2.0625 is exactly 33/16, so at
    // three decimals it is a true tie and goes to the even 2.062, while 2.0635 has no exact binary
    // form and falls to one side. The width is judged after rounding: 999999999999.9995 becomes
    // 1000000000000.000, which needs 17 columns and overflows F16.3. The last case shows all 55
    // decimals of the double nearest to 0.1.
    expect_fixed_cases({
        {1.0, 20, 10, "        1.0000000000"},
        {0.5, 16, 3, "           0.500"},
        {2.0625, 16, 3, "           2.062"},  // exact tie: even digit
        {2.0635, 16, 3, "           2.063"},  // stored just below ...635
        {0.125, 16, 2, "            0.12"},   // exact tie
        {0.375, 16, 2, "            0.38"},   // exact tie, rounds up to even
        {2.5, 3, 0, " 2."},                   // no decimals, the point stays
        {9.9995, 16, 3, "           9.999"},  // stored just below the tie
        {9.9996, 16, 3, "          10.000"},  // carries into a new digit
        {0.0005, 16, 3, "           0.001"},  // stored just above the tie
        {0.0015, 16, 3, "           0.002"},
        {99999999999.9995, 16, 3, " 99999999999.999"},
        {999999999999.9995, 16, 3, "****************"},  // the carry no longer fits
        {12345678901.0, 21, 9, "12345678901.000000000"},
        {123456789012.0, 21, 9, "*********************"},
        {0.1, 60, 55, "   0.1000000000000000055511151231257827021181583404541015625"},
    });
}

TEST(EditFixed, SignFollowsTheSignBit)
{
    // The minus sign survives rounding to zero, so -0.0001 at three decimals is "-0.000" and
    // differs from the text of 0.0. Testing value < 0 would not be enough to produce it, since
    // -0.0 < 0 is false.
    expect_fixed_cases({
        {-0.0, 16, 3, "          -0.000"},
        {0.0, 16, 3, "           0.000"},
        {-0.0001, 16, 3, "          -0.000"},
        {-0.0004, 16, 3, "          -0.000"},
        {-0.0005, 16, 3, "          -0.001"},  // stored just beyond the tie
        {-denorm_min, 16, 3, "          -0.000"},
        {denorm_min, 16, 3, "           0.000"},
        {-2.0625, 16, 3, "          -2.062"},
        {static_cast<double>(0.0F), 19, 5, "            0.00000"},
    });
}

TEST(EditFixed, DropsTheLeadingZeroOnlyToFit)
{
    // The columns are given up in a fixed order. -0.0001 in F6.3 would be "-0.000"; with five
    // columns the zero before the point goes, and with four the sign goes too, leaving ".000".
    // -0.5 stops one step earlier: without its sign it would read as another number, so four
    // columns give asterisks.
    expect_fixed_cases({
        {0.5, 5, 3, "0.500"},
        {0.5, 4, 3, ".500"},
        {0.5, 3, 3, "***"},
        {-0.5, 6, 3, "-0.500"},
        {-0.5, 5, 3, "-.500"},
        {-0.5, 4, 3, "****"},  // sign and zero may go together only for a zero
        {-0.0001, 5, 3, "-.000"},
        {-0.0001, 4, 3, ".000"},
        {-0.0, 4, 3, ".000"},
        {-0.0001, 3, 3, "***"},
        {0.0004, 4, 3, ".000"},
        {1.5, 4, 3, "****"},  // a nonzero integer digit is never dropped
        {-1.0, 5, 3, "*****"},
        {10.0, 5, 3, "*****"},
    });
}

TEST(EditFixed, InfinityAndNaNHaveTextsOfTheirOwn)
{
    // The sign bit of a NaN can be set like any other, but it must not show in the text: both
    // signs give "NaN".
    const double negative_nan = std::copysign(nan, -1.0);
    // All exponent bits set with a nonzero fraction make a NaN. The payload must not show in the
    // text either.
    const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF0000000000001});
    // The texts are right-justified like numbers, and d plays no part. In three columns plus
    // infinity may lose its sign and become "Inf", but minus infinity may not, since the result
    // would then look positive; it turns into asterisks.
    expect_fixed_cases({
        {inf, 20, 10, "                +Inf"},
        {-inf, 20, 10, "                -Inf"},
        {nan, 20, 10, "                 NaN"},
        {negative_nan, 16, 3, "             NaN"},
        {payload_nan, 16, 3, "             NaN"},
        {inf, 4, 3, "+Inf"},
        {-inf, 4, 3, "-Inf"},
        {inf, 3, 3, "Inf"},
        {-inf, 3, 3, "***"},
        {nan, 3, 3, "NaN"},
        {nan, 2, 1, "**"},
        {inf, 2, 1, "**"},
    });
}

TEST(EditFixed, VeryLargeAndTinyValuesKeepEveryExactDigit)
{
    // The widths below are counted from these digits. 309 digits, a point and 3 decimals take 313
    // columns, so F312.3 is one short and yields asterisks; the negative value takes 314 and
    // leaves 16 blanks in F330.3. The smallest double needs 1074 decimals plus "0.", or 1076
    // columns, so its negative fits F1076.1074 only by dropping the zero before the point.
    const std::string max_digits = dbl_max_digits();
    // The helper's own result is checked first and stops the test if wrong, because the expected
    // texts are built from it.
    ASSERT_EQ(max_digits.size(), 309U);
    ASSERT_EQ(max_digits.substr(0, 17), "17976931348623157");

    // 1e23 is stored as 99999999999999991611392: 23 digits, which fit F27.3.
    expect_fixed_cases({
        {1e23, 27, 3, "99999999999999991611392.000"},
        {1e300, 16, 3, "****************"},
        {-1e300, 27, 3, "***************************"},
        {DBL_MAX, 313, 3, max_digits + ".000"},
        {DBL_MAX, 312, 3, std::string(312, '*')},
        {-DBL_MAX, 330, 3, std::string(16, ' ') + "-" + max_digits + ".000"},
        // Wider than any record of the system: every decimal still exact.
        {DBL_MAX, 420, 100, std::string(10, ' ') + max_digits + "." + std::string(100, '0')},
        {denorm_min, 1080, 1074, "    " + exact_binary_fraction(1, 1074)},
        {-denorm_min, 1076, 1074, "-." + exact_binary_fraction(1, 1074).substr(2)},
    });
}

// Every Fw.d the results file uses: rounding at d, a value that fills the
// field to its first column, a negative one that does, and one digit more.
TEST(EditFixed, EveryFieldOfTheResultsFile)
{
    // Each format has four cases, and w - d - 1 columns lie before the point. F21.9 has 11 of
    // them: 1e10 fills them with 11 digits, -1e9 with a sign and 10 digits, and 1e11 needs 12 and
    // overflows. The last format, F27.3, goes on to 1e24 for its overflow, because 1e23 is stored
    // slightly low, with 23 digits, and still fits.
    expect_fixed_cases({
        {-2.0 / 3.0, 21, 9, "         -0.666666667"}, {1e10, 21, 9, "10000000000.000000000"},
        {-1e9, 21, 9, "-1000000000.000000000"}, {1e11, 21, 9, "*********************"},
        {-2.0 / 3.0, 20, 10, "       -0.6666666667"}, {1e8, 20, 10, "100000000.0000000000"},
        {-1e7, 20, 10, "-10000000.0000000000"}, {1e9, 20, 10, "********************"},
        {-2.0 / 3.0, 16, 3, "          -0.667"}, {1e11, 16, 3, "100000000000.000"},
        {-1e10, 16, 3, "-10000000000.000"}, {1e12, 16, 3, "****************"},
        {-2.0 / 3.0, 10, 6, " -0.666667"}, {1e2, 10, 6, "100.000000"},
        {-1e1, 10, 6, "-10.000000"}, {1e3, 10, 6, "**********"},
        {-2.0 / 3.0, 17, 3, "           -0.667"}, {1e12, 17, 3, "1000000000000.000"},
        {-1e11, 17, 3, "-100000000000.000"}, {1e13, 17, 3, "*****************"},
        {-2.0 / 3.0, 18, 3, "            -0.667"}, {1e13, 18, 3, "10000000000000.000"},
        {-1e12, 18, 3, "-1000000000000.000"}, {1e14, 18, 3, "******************"},
        {-2.0 / 3.0, 21, 11, "       -0.66666666667"}, {1e8, 21, 11, "100000000.00000000000"},
        {-1e7, 21, 11, "-10000000.00000000000"}, {1e9, 21, 11, "*********************"},
        {-2.0 / 3.0, 22, 11, "        -0.66666666667"}, {1e9, 22, 11, "1000000000.00000000000"},
        {-1e8, 22, 11, "-100000000.00000000000"}, {1e10, 22, 11, "**********************"},
        {-2.0 / 3.0, 24, 10, "           -0.6666666667"}, {1e12, 24, 10, "1000000000000.0000000000"},
        {-1e11, 24, 10, "-100000000000.0000000000"}, {1e13, 24, 10, "************************"},
        {-2.0 / 3.0, 25, 10, "            -0.6666666667"}, {1e13, 25, 10, "10000000000000.0000000000"},
        {-1e12, 25, 10, "-1000000000000.0000000000"}, {1e14, 25, 10, "*************************"},
        {-2.0 / 3.0, 22, 3, "                -0.667"}, {1e17, 22, 3, "100000000000000000.000"},
        {-1e16, 22, 3, "-10000000000000000.000"}, {1e18, 22, 3, "**********************"},
        {-2.0 / 3.0, 23, 3, "                 -0.667"}, {1e18, 23, 3, "1000000000000000000.000"},
        {-1e17, 23, 3, "-100000000000000000.000"}, {1e19, 23, 3, "***********************"},
        {-2.0 / 3.0, 24, 3, "                  -0.667"}, {1e19, 24, 3, "10000000000000000000.000"},
        {-1e18, 24, 3, "-1000000000000000000.000"}, {1e20, 24, 3, "************************"},
        {-2.0 / 3.0, 19, 5, "           -0.66667"}, {1e12, 19, 5, "1000000000000.00000"},
        {-1e11, 19, 5, "-100000000000.00000"}, {1e13, 19, 5, "*******************"},
        {-2.0 / 3.0, 22, 5, "              -0.66667"}, {1e15, 22, 5, "1000000000000000.00000"},
        {-1e14, 22, 5, "-100000000000000.00000"}, {1e16, 22, 5, "**********************"},
        {-2.0 / 3.0, 27, 5, "                   -0.66667"}, {1e20, 27, 5, "100000000000000000000.00000"},
        {-1e19, 27, 5, "-10000000000000000000.00000"}, {1e21, 27, 5, "***************************"},
        {-2.0 / 3.0, 17, 5, "         -0.66667"}, {1e10, 17, 5, "10000000000.00000"},
        {-1e9, 17, 5, "-1000000000.00000"}, {1e11, 17, 5, "*****************"},
        {-2.0 / 3.0, 11, 3, "     -0.667"}, {1e6, 11, 3, "1000000.000"},
        {-1e5, 11, 3, "-100000.000"}, {1e7, 11, 3, "***********"},
        {-2.0 / 3.0, 27, 3, "                     -0.667"}, {1e22, 27, 3, "10000000000000000000000.000"},
        {-1e21, 27, 3, "-1000000000000000000000.000"}, {1e24, 27, 3, "***************************"},
    });
}

// ---------------------------------------------------------------------------
// edit_integer

TEST(EditInteger, RightJustifiesTheDecimalDigits)
{
    struct integer_case {
        std::int32_t value;
        int w;
        std::string expected;
    };
    // A number that needs more than w columns is replaced by w asterisks and never loses a digit
    // or its sign. INT32_MIN needs 11 columns, ten digits and the sign; it has no positive
    // counterpart in 32 bits, so an editor that simply negated the value would overflow on it.
    const std::vector<integer_case> cases = {
        {0, 18, "                 0"},
        {12, 18, "                12"},
        {-12, 18, "               -12"},
        {INT32_MAX, 18, "        2147483647"},
        {INT32_MIN, 18, "       -2147483648"},
        {INT32_MIN, 11, "-2147483648"},
        {INT32_MIN, 10, "**********"},
        {12345, 5, "12345"},
        {12345, 4, "****"},
        {-123, 4, "-123"},
        {-123, 3, "***"},
        {7, 1, "7"},
        {-1, 1, "*"},
    };
    for (const integer_case& c : cases) {
        EXPECT_EQ(edit_integer(c.value, c.w), c.expected) << c.value << " in I" << c.w;
    }
}

// ---------------------------------------------------------------------------
// scan_fixed

struct scan_case {
    std::string field;
    // The number of implied decimals, which counts only when the field has no point.
    int d;
    // Compared bit for bit, so an expected -0.0 is not met by 0.0.
    double expected;
};

void expect_scans(const std::vector<scan_case>& cases)
{
    for (const scan_case& c : cases) {
        const fixed_scan scan = scan_fixed(c.field, c.d);
        // Some rounding cases have fields of more than a thousand characters, so messages show
        // only the first 60.
        const std::string shown = c.field.size() > 60 ? c.field.substr(0, 60) + "..." : c.field;
        EXPECT_EQ(scan.status, scan_status::ok) << '"' << shown << "\" with d = " << c.d;
        EXPECT_TRUE(same_double(scan.value, c.expected)) << '"' << shown << "\" with d = " << c.d;
    }
}

TEST(ScanFixed, ReadsTheFieldRules)
{
    // A blank or empty field is zero, not an error. Apart from the blank ones, these fields have a
    // point, so d = 9 must leave the values alone. Blanks are skipped inside the exponent as well:
    // "1.5E 0 3" has exponent 03 and gives 1500, and "1.5 - 3" reads like "1.5-3", where the sign
    // takes the place of the letter.
    expect_scans({
        {"", 9, 0.0},
        {"                     ", 9, 0.0},
        {"12.5", 9, 12.5},
        {"   -12.5", 9, -12.5},
        {"+12.5", 9, 12.5},
        {"1 2 . 5", 9, 12.5},   // blanks anywhere join the digits
        {"12.5   ", 9, 12.5},
        {".5", 9, 0.5},
        {"-.5", 9, -0.5},
        {"5.", 9, 5.0},
        {"0.1", 9, 0.1},
        {"000000000012.500", 9, 12.5},
        {"1.5E3", 9, 1500.0},
        {"1.5e3", 9, 1500.0},
        {"1.5D3", 9, 1500.0},
        {"1.5d-3", 9, 1.5e-3},
        {"1.5E+3", 9, 1500.0},
        {"1.5E  -  3", 9, 1.5e-3},
        {"1.5E 0 3", 9, 1500.0},
        {"1.5-3", 9, 1.5e-3},  // a later sign opens the exponent
        {"1.5+3", 9, 1500.0},
        {"1.5 - 3", 9, 1.5e-3},
        {"1.5E", 9, 1.5},      // an exponent without digits is 0
        {"1.5E-", 9, 1.5},
        {"1.5-", 9, 1.5},
        {"1.5E000000000003", 9, 1500.0},
    });
}

TEST(ScanFixed, DigitsWithoutAPointHaveImpliedDecimals)
{
    // Without a point the digits are an integer scaled by 10^-d. With d = 9, "12" is 12 x 10^-9 =
    // 1.2e-8, and "15E2" is 15 x 10^(2-9) = 1.5e-6. A point anywhere switches this off, even a
    // final one: "300." stays 300 and "15.E2" is 1500.
    expect_scans({
        {"12", 9, 1.2e-8},
        {"300", 9, 3.0e-7},
        {"15E2", 9, 1.5e-6},  // the exponent is reduced as well
        {"15-2", 9, 1.5e-10},
        {"-300", 9, -3.0e-7},
        {"1234567890123", 9, 1234.567890123},
        {"300.", 9, 300.0},
        {"300.0", 9, 300.0},
        {"15.E2", 9, 1500.0},
        {"12", 0, 12.0},
        {"12345", 3, 12.345},
        {"0", 9, 0.0},
        {"-0", 9, -0.0},
    });
}

TEST(ScanFixed, ZeroKeepsItsSign)
{
    // The sign is kept whether the digits are zero or the value becomes zero by underflow, as in
    // "-1.E-400". A zero mantissa also wins over a huge exponent, so "0.0E999999" is zero and not
    // infinity.
    expect_scans({
        {"-0.0", 9, -0.0},
        {"-   0", 9, -0.0},
        {"-.0E5", 9, -0.0},
        {"+0.0", 9, 0.0},
        {"0.0E999999", 9, 0.0},
        {"-1.E-400", 9, -0.0},
    });
}

TEST(ScanFixed, RoundsToTheNearestDoubleHalfToEven)
{
    // This lies exactly between zero and the smallest double, so it rounds to zero, while one more
    // nonzero digit behind it must tip the result to the smallest double.
    const std::string half_denorm = exact_binary_fraction(1, 1075);        // 2^-1075
    const std::string three_half_denorm = exact_binary_fraction(3, 1075);  // 3 x 2^-1075
    // Halfway between the largest double and 2^1024: (2^54 - 1) x 2^970.
    std::string overflow_tie = times("18014398509481983", 2, 970);
    // Lowering the last of the 309 digits by one puts the number just under the tie, so the scan
    // has to take the very last digit into account to arrive at DBL_MAX instead of infinity.
    std::string below_overflow_tie = overflow_tie;
    --below_overflow_tie.back();  // a multiple of 2^970 never ends in 0

    // Above 2^53 doubles are 2 apart, so 9007199254740993 lies midway between ...992 and ...994
    // and goes to ...992, whose significand is even. A single 1 in the 24th decimal breaks that
    // tie upwards, which a scan that cuts off long digit strings would miss. Above 2^64 the
    // spacing is 4096, which makes 2^64 + 2^11 a tie as well.
    expect_scans({
        {"9007199254740993.", 9, 9007199254740992.0},  // 2^53 + 1: tie, even
        {"9007199254740995.", 9, 9007199254740996.0},  // 2^53 + 3: tie, even
        {"9007199254740993.000000000000000000000001", 9, 9007199254740994.0},
        {"18446744073709553664.", 9, 18446744073709551616.0},  // 2^64 + 2^11: tie
        {"18446744073709553665.", 9, 18446744073709555712.0},
        {"2.2250738585072011E-308", 9, std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF})},
        {"2.2250738585072012E-308", 9, DBL_MIN},
        {"1.7976931348623157E308", 9, DBL_MAX},
        {below_overflow_tie + ".", 9, DBL_MAX},
        {overflow_tie + ".", 9, inf},  // the tie goes to the even 2^1024
        {"-" + overflow_tie + ".", 9, -inf},
        // Subnormal results are values, not failures.
        {"1.E-320", 9, 2024 * denorm_min},
        {"4.9406564584124654E-324", 9, denorm_min},
        {"3.E-324", 9, denorm_min},
        {"-3.E-324", 9, -denorm_min},
        {half_denorm, 9, 0.0},           // tie with zero: even
        {half_denorm + "1", 9, denorm_min},
        {"-" + half_denorm, 9, -0.0},
        {three_half_denorm, 9, 2 * denorm_min},  // tie between 1 and 2: even
        {"2.4703282292062327E-324", 9, 0.0},
        {"2.4703282292062328E-324", 9, denorm_min},
    });
}

TEST(ScanFixed, OverflowsToInfinityAndUnderflowsToZero)
{
    // Leaving the range is not an error here: the status stays ok and the value is a signed
    // infinity or zero. 999999 is the largest exponent accepted. The last two fields have long
    // mantissas that pull against the exponent, so the result must follow from both together, and
    // neither mantissa is nearly long enough to bring the value back into range.
    expect_scans({
        {"1.7976931348623159E308", 9, inf},
        {"1.E309", 9, inf},
        {"1.E400", 9, inf},
        {"-1.E400", 9, -inf},
        {"1.E999999", 9, inf},
        {"1E999999", 9, inf},
        {"9.E-999999", 9, 0.0},
        {"1.E-400", 9, 0.0},
        {"-1.E-999999", 9, -0.0},
        {"100000000000000000000000000000.E-999999", 9, 0.0},
        {"0.00000000000000000000000000001E999999", 9, inf},
    });
}

TEST(ScanFixed, RejectsBadValues)
{
    // Unlike a blank field, a sign or a point without digits is refused, and so is an exponent
    // with nothing before it. The exponent limit is a rule of its own: "1E999999" is read as
    // infinity, but "1E1000000" is a bad value. The last entry passes its length because a string
    // built from the plain literal would end before the zero byte and hold the valid field "1".
    const std::vector<std::string> bad_fields = {
        "\t1.0",      // a tab is not a blank
        "1.0\t",
        "1,5",
        "1.2.3",
        "1.5E3.",
        "+",
        "-",
        "   -",       // a sign that ends the field
        "- ",         // a sign with blanks only: no digits
        ".",
        " . ",
        "E5",         // an exponent without a mantissa
        "e",
        "-E5",
        ".E5",
        "+-5",
        "1.5E3E",
        "1.5E+-3",
        "1.5E--3",
        "1.5-3-",
        "1.5-+3",
        "1.5EX",
        "1.5E3 x",
        "1.5E3.0",
        "1x",
        "x1",
        "1.5F3",
        "1.5Q3",
        "0x10",
        "inf",
        "NaN",
        "1E1000000",  // exponent above 999999
        "1.E-1000000",
        "1E99999999999999999999",
        std::string("1\0", 2),
    };
    for (const std::string& field : bad_fields) {
        const fixed_scan scan = scan_fixed(field, 9);
        EXPECT_EQ(scan.status, scan_status::bad_real) << '"' << field << '"';
    }
    EXPECT_EQ(scan_status_reason(scan_status::bad_real), "Bad value during floating point read");
}

// ---------------------------------------------------------------------------
// scan_integer

TEST(ScanInteger, ReadsSignDigitsAndBlanks)
{
    struct integer_scan_case {
        std::string field;
        std::int32_t expected;
    };
    // A sign needs something after it, but blanks suffice: "- " is 0, while "-" as the last
    // character is refused. scan_fixed differs here and rejects "- " too. Leading zeros do not
    // count towards overflow, so "00000002147483647" is still read.
    const std::vector<integer_scan_case> cases = {
        {"", 0},
        {"                  ", 0},
        {"12", 12},
        {"                12", 12},
        {"12                ", 12},
        {"1 2", 12},
        {"-12", -12},
        {"  - 1 2 ", -12},
        {"+12", 12},
        {"-0", 0},
        {"- ", 0},  // a sign followed only by blanks
        {"+   ", 0},
        {"0000000000000000012", 12},
        {"2147483647", INT32_MAX},
        {"-2147483647", -INT32_MAX},
        {"00000002147483647", INT32_MAX},
    };
    for (const integer_scan_case& c : cases) {
        const integer_scan scan = scan_integer(c.field);
        EXPECT_EQ(scan.status, scan_status::ok) << '"' << c.field << '"';
        EXPECT_EQ(scan.value, c.expected) << '"' << c.field << '"';
    }
}

TEST(ScanInteger, RejectsBadCharactersAndOverflow)
{
    struct failing_case {
        std::string field;
        scan_status expected;
    };
    // The limit applies to the digits before the sign is taken into account, so "-2147483648"
    // overflows although a 32-bit integer could hold it; -2147483647 is the lowest value read.
    // Blanks are dropped first, which makes the spaced-out 2147483648 overflow like the solid one.
    // A bad character gives bad_integer, a different status from a number that is too large.
    const std::vector<failing_case> cases = {
        {"+", scan_status::bad_integer},
        {"-", scan_status::bad_integer},
        {"      -", scan_status::bad_integer},
        {"12.0", scan_status::bad_integer},
        {"12.", scan_status::bad_integer},
        {"1E3", scan_status::bad_integer},
        {"1,000", scan_status::bad_integer},
        {"\t12", scan_status::bad_integer},
        {"12-", scan_status::bad_integer},
        {"+-12", scan_status::bad_integer},
        {"--12", scan_status::bad_integer},
        {"12x", scan_status::bad_integer},
        {"0x12", scan_status::bad_integer},
        {"2147483648", scan_status::integer_overflow},
        {"-2147483648", scan_status::integer_overflow},
        {"999999999999999999", scan_status::integer_overflow},
        {"2 1 4 7 4 8 3 6 4 8", scan_status::integer_overflow},
    };
    for (const failing_case& c : cases) {
        EXPECT_EQ(scan_integer(c.field).status, c.expected) << '"' << c.field << '"';
    }
    EXPECT_EQ(scan_status_reason(scan_status::bad_integer), "Bad value during integer read");
    EXPECT_EQ(scan_status_reason(scan_status::integer_overflow), "Value overflowed during integer read");
}

// ---------------------------------------------------------------------------
// Spelling a deck value so that the reader gets the same double back.

TEST(SpellFixedInput, ChoosesTheShortestExactSpelling)
{
    // Every spelling contains a point, so the implied decimals of the reader cannot shift the
    // value. Plain decimals are used for middle magnitudes and an exponent outside them: 1.8e-5 is
    // written out and 1.23456789e-6 is not, and 1e15 already takes the exponent form while
    // 123456789012345.6 does not.
    const struct {
        double value;
        const char* text;  // without the justification blanks
    } cases[] = {
        {300.0, "300.0"},                  // a point, so no decimals are implied
        {4.13e6, "4130000.0"},
        {120.82, "120.82"},
        {0.0000199, "0.0000199"},          // a viscosity
        {1.8e-5, "0.000018"},
        {1.23456789e-6, "1.23456789E-6"},  // below 1e-5: an exponent
        {0.1 + 0.2, "0.30000000000000004"},  // 17 significant digits
        {1e15, "1.0E+15"},
        {123456789012345.6, "123456789012345.6"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {denorm_min, "5.0E-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> field = spell_fixed_input(c.value, 30, 9);
        // ASSERT stops here on a refusal, because the next line dereferences the optional, which
        // is undefined when it is empty.
        ASSERT_TRUE(field.has_value()) << c.text;
        // Width 30 leaves room for every text in the table, the longest having 23 characters; the
        // rest must be blanks on the left.
        EXPECT_EQ(*field, std::string(30 - std::string(c.text).size(), ' ') + c.text);
    }
}

TEST(SpellFixedInput, RefusesWhatCannotBeSpelledInTheField)
{
    // scan_fixed rejects the words "inf" and "NaN", so writing them into a deck would give a field
    // that cannot be read. A refusal is an empty optional, not a field of asterisks as in
    // edit_fixed.
    EXPECT_FALSE(spell_fixed_input(inf, 21, 9).has_value());
    EXPECT_FALSE(spell_fixed_input(-inf, 21, 9).has_value());
    EXPECT_FALSE(spell_fixed_input(nan, 21, 9).has_value());
    // 17 digits, a sign and a three-digit exponent need 24 columns.
    EXPECT_FALSE(spell_fixed_input(-1.2345678901234567e-300, 21, 9).has_value());
    // The same value fits once the field is wide enough, so the refusal above depends on the width
    // alone. In the next case plain decimals would take 23 columns, 0.000010000000000000003, and
    // the exponent form takes exactly 21.
    EXPECT_TRUE(spell_fixed_input(-1.2345678901234567e-300, 24, 9).has_value());
    // Too long as plain decimals, short enough with an exponent.
    EXPECT_EQ(spell_fixed_input(1.0000000000000003e-5, 21, 9), "1.0000000000000003E-5");
}

// Random doubles: every spelled field reads back to the same bits. Values
// of the magnitudes a deck holds (1e-6 to 1e6, all 53 bits random) always
// spell; over the whole range, only those needing more than 21 columns
// (many digits and a two- or three-digit exponent) are refused.
TEST(SpellFixedInput, EverySpelledFieldReadsBackToTheSameBits)
{
    // A fixed seed gives the same values on every run, so a failure can be repeated. It must not
    // be zero, since the shifts and exclusive-ors below would then yield zero for ever.
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    int refused = 0;
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Odd rounds test deck magnitudes and even rounds arbitrary bit patterns, 100000 of each.
        const bool deck_range = i % 2 == 1;
        // The upper 52 random bits below a set bit 52 make an integer from 2^52 up to 2^53 - 1,
        // which a double holds exactly.
        const double mantissa = static_cast<double>((state >> 12) | (std::uint64_t{1} << 52));
        // Scaling by 2^-53 brings the mantissa into [0.5, 1), and up to 37 further halvings take
        // it down to 2^-38. Times 1e6 this spans about 3.6e-6 to 1e6. The other branch can also
        // hit infinities and NaNs, which have to be refused.
        const double value = deck_range ? std::ldexp(mantissa, -53 - static_cast<int>(state % 38)) * 1e6
                                        : std::bit_cast<double>(state);
        const std::optional<std::string> field = spell_fixed_input(value, 21, 9);
        if (!field) {
            ASSERT_FALSE(deck_range) << "refused " << text_of(value);
            ++refused;
            continue;
        }
        ASSERT_EQ(field->size(), 21u);
        const fixed_scan back = scan_fixed(*field, 9);
        // The status is checked before the value, so that a field the scan rejects is reported as
        // such and with its text.
        ASSERT_EQ(back.status, scan_status::ok) << *field;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back.value), std::bit_cast<std::uint64_t>(value)) << *field;
    }
    // A refused deck value has already ended the test, so at most the 100000 even rounds can be
    // counted. Staying below that shows that some of the arbitrary values were spelled and
    // compared too.
    EXPECT_LT(refused, 100000);
}

}  // namespace
}  // namespace stirling
