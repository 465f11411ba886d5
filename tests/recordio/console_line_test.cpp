// Free-format console lines: the text of a double, the shortest digits
// behind it, and the bytes of the progress and closing lines.
#include "recordio/console_line.hpp"
#include "recordio/run_failure.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace stirling {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Ends in a blank of its own. Since a number is also set off by a separator, the finished line
// shows two blanks before the frequency.
const std::string progress_text = "Calculating results for an engine frequency (Hz) of ";

TEST(ShortestDigits, GivesTheShortestNearestDigitsThatReadBack)
{
    struct digits_case {
        double value;
        std::string digits;
        // Power of ten of the first digit: 123.5 is 1.235E2, so its digits are "1235" with
        // exponent 2.
        int exponent;
    };
    // The halfway cases lie at 2^50 and above, where neighbouring doubles are 0.25 apart and one
    // decimal is needed to tell them apart. For ...624.25 the candidates ...624.2 and ...624.3 are
    // equally near, and the upper one is expected. The sign plays no part in this, as the negative
    // case shows.
    const std::vector<digits_case> cases = {
        {1.0, "1", 0},
        {-1.0, "1", 0},  // the magnitude's digits
        {500.0, "5", 2},
        {123.5, "1235", 2},
        {0.3, "3", -1},
        {2.0 / 3.0, "6666666666666666", -1},
        {1e23, "1", 23},  // stored as 99999999999999991611392
        {9999999.5, "99999995", 6},
        {9007199254740992.0, "9007199254740992", 15},
        {std::numeric_limits<double>::denorm_min(), "5", -324},
        {DBL_MAX, "17976931348623157", 308},
        {DBL_MIN, "22250738585072014", -308},
        // The upper interval end 18014398509482010 reads back to this
        // double, whose significand is even...
        {18014398509482008.0, "1801439850948201", 16},
        // ...but not to this one, whose significand is odd.
        {18014398509482028.0, "18014398509482028", 16},
        // Exactly halfway between two 17-digit candidates: rounded up.
        {1125899906842624.25, "11258999068426243", 15},
        {1125899906842625.25, "11258999068426253", 15},
        {1125899906842624.75, "11258999068426248", 15},
        {-1125899906842624.25, "11258999068426243", 15},
        {2251799813685247.75, "22517998136852478", 15},
    };
    for (const digits_case& c : cases) {
        const decimal_digits shortest = shortest_digits(c.value);
        EXPECT_EQ(shortest.digits, c.digits) << c.digits << "E" << c.exponent;
        EXPECT_EQ(shortest.exponent, c.exponent) << c.digits << "E" << c.exponent;
    }
}

TEST(FreeFormat, LaysTheDigitsOutByTheirExponent)
{
    struct format_case {
        double value;
        std::string expected;
    };
    // Magnitudes from 0.000001 up to but not including 10000000 are written plainly, others with
    // an exponent; the cases sit on both sides of each limit. Finite numbers keep their point even
    // without decimals, as in "1." and "1.E+7". Zero keeps its sign, NaN does not.
    const std::vector<format_case> cases = {
        {1.0, "1."},
        {12.0, "12."},
        {15.0, "15."},
        {100.0, "100."},
        {500.0, "500."},
        {123.5, "123.5"},
        {1000000.0, "1000000."},
        {9999999.0, "9999999."},
        {9999999.5, "9999999.5"},
        {0.5, "0.5"},
        {0.001, "0.001"},
        {0.0000015, "0.0000015"},
        {0.000001, "0.000001"},
        {2.0 / 3.0, "0.6666666666666666"},
        {10000000.0, "1.E+7"},
        {12345678.0, "1.2345678E+7"},
        {0.00000015, "1.5E-7"},
        {0.0000001, "1.E-7"},
        {9.999999e-7, "9.999999E-7"},
        {1.0E100, "1.E+100"},
        {1e23, "1.E+23"},
        {DBL_MAX, "1.7976931348623157E+308"},
        {std::numeric_limits<double>::denorm_min(), "5.E-324"},
        {1125899906842624.25, "1.1258999068426243E+15"},
        {-1.0, "-1."},
        {-0.5, "-0.5"},
        {-12345678.0, "-1.2345678E+7"},
        {0.0, "0."},
        {-0.0, "-0."},
        {inf, "+Inf"},
        {-inf, "-Inf"},
        {nan, "NaN"},
        {std::copysign(nan, -1.0), "NaN"},
    };
    for (const format_case& c : cases) {
        EXPECT_EQ(free_format(c.value), c.expected) << c.expected;
    }
}

TEST(FreeLine, ProgressAndClosingLines)
{
    // The line lengths checked at the end of this test are counted from this size.
    ASSERT_EQ(progress_text.size(), 52U);
    struct line_case {
        std::vector<free_item> items;
        std::string expected;
    };
    // A line with items starts with a blank, and a number is separated from its neighbours by one
    // blank. An empty list gives the bare line end, without the leading blank.
    const std::vector<line_case> cases = {
        {{progress_text, 1.0}, " " + progress_text + " 1.\r\n"},
        {{progress_text, 12.0}, " " + progress_text + " 12.\r\n"},
        {{progress_text, 100.0}, " " + progress_text + " 100.\r\n"},
        {{progress_text, 500.0}, " " + progress_text + " 500.\r\n"},
        {{"...Done!"}, " ...Done!\r\n"},
        {{1.0, 2.5}, " 1. 2.5\r\n"},
        {{"a", "b "}, " ab \r\n"},  // adjacent texts join without a separator
        {{"a", -0.0, "b"}, " a -0. b\r\n"},
        {{}, "\r\n"},
    };
    for (const line_case& c : cases) {
        EXPECT_EQ(free_line_text(c.items), c.expected);
    }

    // A blank, the 52 characters, the separator, then "1.": 56 before CR LF.
    EXPECT_EQ(free_line_text({progress_text, 1.0}).size(), 56U + 2U);
    // The leading blank and the eight characters of the text make nine, followed by CR and LF.
    EXPECT_EQ(free_line_text({"...Done!"}).size(), 9U + 2U);
}

TEST(FreeLine, WritesTheLineBytesToTheStream)
{
    const testing::temp_folder folder;
    const auto path = folder / "console";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Pairs the descriptor with the unit number used in failure reports. The test opened the
    // descriptor and closes it itself.
    const console_unit console{fd, 6};
    // Three separate calls on one descriptor: each line must follow the one before and not
    // overwrite it.
    write_free_line(console, {progress_text, 1.0});
    write_free_line(console, {progress_text, 2.0});
    write_free_line(console, {"...Done!"});
    ::close(fd);

    EXPECT_EQ(testing::read_file(path),
              " " + progress_text + " 1.\r\n" + " " + progress_text + " 2.\r\n" + " ...Done!\r\n");
}

TEST(FreeLine, ARefusedWriteEndsTheRunOnUnitSix)
{
    const testing::temp_folder folder;
    const auto path = folder / "console";
    // The file has to exist beforehand, because opening it read-only without O_CREAT would fail on
    // a missing file.
    testing::write_file(path, "");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    try {
        write_free_line(console_unit{fd, 6}, {"...Done!"});
        // Does not throw, so the test still goes on to close the descriptor.
        ADD_FAILURE() << "the write to a read-only descriptor succeeded";
    } catch (const run_failure& failure) {
        EXPECT_EQ(failure.site, failure_site::standard_stream);
        EXPECT_EQ(failure.unit_number, 6);
        // EBADF is what the system reports for writing to a descriptor opened only for reading.
        // The expected text is made from the constant, since errno may have changed by the time
        // the failure is caught.
        EXPECT_EQ(failure.reason, std::strerror(EBADF));
    }
    ::close(fd);
    EXPECT_EQ(testing::read_file(path), "");
}

}  // namespace
}  // namespace stirling
