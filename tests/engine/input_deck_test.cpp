// Reading the engine deck from "input", echoing it into "results" and
// converting it to SI units, through real file units on temporary files.
#include "engine/input_deck.hpp"

#include "recordio/file_unit.hpp"
#include "recordio/run_failure.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace stirling {
namespace {

using testing::read_file;
using testing::run_folder;
using testing::split_records;
using testing::temp_folder;
using testing::write_file;

// The 48 lines of the example deck, without their line ends.
std::vector<std::string> example_lines()
{
    // Tests index and replace single records, so the deck is split here and put together again by
    // join_lines with the line ends a test wants.
    const std::string bytes = testing::example_deck("helium-engine.deck");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos) {
            // A last line without LF runs to the end of the bytes; start then moves past the end
            // and the loop stops. A file that does end in LF yields no extra empty line.
            lf = bytes.size();
        }
        std::string line = bytes.substr(start, lf - start);
        // Removes one CR at most, the one directly before the LF, so a CR inside a record
        // survives.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

// Puts line_end between the records and, unless end_last_line is false, after the last one too. An
// empty list gives an empty file.
std::string join_lines(const std::vector<std::string>& lines, const std::string& line_end = "\n",
                       bool end_last_line = true)
{
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bytes += lines[i];
        if (i + 1 < lines.size() || end_last_line) {
            bytes += line_end;
        }
    }
    return bytes;
}

// Runs the real reader on the given bytes, written as "input" and connected as unit 1. A
// run_failure from the reader passes through to the caller, which the failure test relies on. The
// folder is declared before the unit and is therefore destroyed after it.
input_deck read_deck_from(const std::string& input_bytes)
{
    run_folder folder;
    write_file(folder / "input", input_bytes);
    file_unit input;
    connect_unit(input, folder.fd(), 1, "input", unit_status::old_file, unit_use::reading);
    return read_input_deck(input);
}

// Returns the bytes that echo_input_deck writes for the deck. Call it before convert_deck_units
// when file units are expected, because the echo prints the values the deck holds at that moment.
std::string echo_of(const input_deck& deck)
{
    run_folder folder;
    {
        // The inner block ends the unit's life, and the disconnect comes before the file is read
        // back, so the comparison sees the finished file.
        file_unit results;
        connect_unit(results, folder.fd(), 2, "results", unit_status::unknown, unit_use::reading_and_writing);
        echo_input_deck(results, deck);
        disconnect_unit(results, "test");
    }
    return read_file(folder / "results");
}

// The value records of the deck are lines 2, 4, ..., 48; pair k (1-based)
// has its value on line 2k.
std::vector<std::string> with_value(std::vector<std::string> lines, int pair, const std::string& record)
{
    lines.at(static_cast<std::size_t>(2 * pair - 1)) = record;
    return lines;
}

// The label as the deck stores it: cut at deck_label_length characters or filled up with blanks to
// that length.
std::string padded_label(const std::string& text)
{
    std::string label = text.substr(0, deck_label_length);
    label.resize(deck_label_length, ' ');
    return label;
}

void expect_same_values(const input_deck& a, const input_deck& b)
{
    // Bitwise, so that a minus zero or a last-bit difference shows.
    const auto bits = [](double v) {
        // A plain comparison would let -0.0 pass as 0.0, and a NaN would differ even from itself;
        // the copied bit pattern has neither problem.
        std::uint64_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    EXPECT_EQ(bits(a.exp_swept_volume), bits(b.exp_swept_volume));
    EXPECT_EQ(bits(a.comp_swept_volume), bits(b.comp_swept_volume));
    EXPECT_EQ(bits(a.exp_clearance_volume), bits(b.exp_clearance_volume));
    EXPECT_EQ(bits(a.comp_clearance_volume), bits(b.comp_clearance_volume));
    EXPECT_EQ(bits(a.phase_angle), bits(b.phase_angle));
    EXPECT_EQ(bits(a.regen_void_volume), bits(b.regen_void_volume));
    EXPECT_EQ(bits(a.heater_tube_area), bits(b.heater_tube_area));
    EXPECT_EQ(bits(a.cooler_tube_area), bits(b.cooler_tube_area));
    EXPECT_EQ(bits(a.heater_tube_perimeter), bits(b.heater_tube_perimeter));
    EXPECT_EQ(bits(a.cooler_tube_perimeter), bits(b.cooler_tube_perimeter));
    EXPECT_EQ(bits(a.heater_tube_length), bits(b.heater_tube_length));
    EXPECT_EQ(bits(a.cooler_tube_length), bits(b.cooler_tube_length));
    // The tube counts are integers, so comparing them directly is already exact.
    EXPECT_EQ(a.heater_tube_count, b.heater_tube_count);
    EXPECT_EQ(a.cooler_tube_count, b.cooler_tube_count);
    EXPECT_EQ(bits(a.heater_temp), bits(b.heater_temp));
    EXPECT_EQ(bits(a.cooler_temp), bits(b.cooler_temp));
    EXPECT_EQ(bits(a.mean_pressure), bits(b.mean_pressure));
    EXPECT_EQ(bits(a.gas_constant), bits(b.gas_constant));
    EXPECT_EQ(bits(a.gas_cp), bits(b.gas_cp));
    EXPECT_EQ(bits(a.gas_cv), bits(b.gas_cv));
    EXPECT_EQ(bits(a.gas_viscosity), bits(b.gas_viscosity));
    EXPECT_EQ(bits(a.regen_hot_drop), bits(b.regen_hot_drop));
    EXPECT_EQ(bits(a.regen_cold_rise), bits(b.regen_cold_rise));
    EXPECT_EQ(bits(a.mass_factor), bits(b.mass_factor));
    EXPECT_EQ(a.labels, b.labels);
}

TEST(InputDeckReading, ExampleDeckFillsEveryValueInFileOrder)
{
    const std::vector<std::string> lines = example_lines();
    // An assertion that stops the test, since the label loop below indexes lines up to 2 * 23 =
    // 46.
    ASSERT_EQ(lines.size(), 48u);
    const input_deck deck = read_deck_from(join_lines(lines));

    EXPECT_EQ(deck.exp_swept_volume, 120.82);
    EXPECT_EQ(deck.comp_swept_volume, 114.13);
    EXPECT_EQ(deck.exp_clearance_volume, 30.52);
    EXPECT_EQ(deck.comp_clearance_volume, 28.68);
    EXPECT_EQ(deck.phase_angle, 90.0);
    EXPECT_EQ(deck.regen_void_volume, 50.55);
    // Exact comparison: the reader has to give the same double the compiler makes of the same
    // digits, not one that is merely close.
    EXPECT_EQ(deck.heater_tube_area, 0.07163145409450086);
    // More than nine decimals: every one of them counts.
    EXPECT_EQ(deck.cooler_tube_area, 0.0091608841778678361);
    EXPECT_EQ(deck.heater_tube_perimeter, 0.9487609813841175);
    EXPECT_EQ(deck.cooler_tube_perimeter, 0.33929200658769765);
    EXPECT_EQ(deck.heater_tube_length, 24.53);
    EXPECT_EQ(deck.cooler_tube_length, 4.61);
    EXPECT_EQ(deck.heater_tube_count, 40);
    EXPECT_EQ(deck.cooler_tube_count, 312);
    EXPECT_EQ(deck.heater_temp, 977.0);
    EXPECT_EQ(deck.cooler_temp, 288.0);
    EXPECT_EQ(deck.mean_pressure, 4130000.0);
    EXPECT_EQ(deck.gas_constant, 2078.6);
    EXPECT_EQ(deck.gas_cp, 5193.0);
    EXPECT_EQ(deck.gas_cv, 3115.0);
    EXPECT_EQ(deck.gas_viscosity, 0.0000199);
    EXPECT_EQ(deck.regen_hot_drop, 0.05);
    EXPECT_EQ(deck.regen_cold_rise, 0.05);
    EXPECT_EQ(deck.mass_factor, 1.0);
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        // Pair k, counted from zero here, has its label on index 2k and its value on 2k + 1.
        EXPECT_EQ(deck.labels[k], padded_label(lines[2 * k])) << "label " << k + 1;
    }
}

TEST(InputDeckReading, LineEndsDoNotChangeValuesOrLabels)
{
    std::vector<std::string> lines = example_lines();
    // A label with a CR inside keeps it: only the CR before the LF is a
    // record end.
    lines[4] = "Expansion\rclearance";
    const input_deck lf = read_deck_from(join_lines(lines, "\n"));
    // The whole text is kept, CR included, and padded behind it. The LF deck then serves as the
    // reference for the other three line end variants.
    EXPECT_EQ(lf.labels[2], padded_label("Expansion\rclearance"));

    // These traces last until the end of the test and add up, so a failure in a later comparison
    // lists the earlier ones as well; the most recent trace names the variant.
    SCOPED_TRACE("CR LF");
    expect_same_values(read_deck_from(join_lines(lines, "\r\n")), lf);
    SCOPED_TRACE("LF, last line without its LF");
    expect_same_values(read_deck_from(join_lines(lines, "\n", false)), lf);
    SCOPED_TRACE("CR LF, last line without any end");
    expect_same_values(read_deck_from(join_lines(lines, "\r\n", false)), lf);
}

TEST(InputDeckReading, RecordsAfterTheFortyEighthAreNeverRead)
{
    std::vector<std::string> lines = example_lines();
    const input_deck plain = read_deck_from(join_lines(lines));
    // None of these could be read as a number or a proper label pair. The deck must come out
    // unchanged although the last of them has no line end either.
    lines.push_back("not a number at all");
    lines.push_back("");
    lines.push_back("   12,5");
    expect_same_values(read_deck_from(join_lines(lines, "\n", false)), plain);
}

// One value record and what must become of it, both in the deck and in the echo. The name becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct value_case {
    const char* name;
    // Must be 1 or 17, the two pairs the test body knows how to look up.
    int pair;
    std::string record;
    double value;         // as read, in the file's unit
    // 21 characters wide with nine decimals, or 21 asterisks when the value does not fit.
    std::string echoed;   // the echo record
};

// Test listings show the case's record, not its bytes.
void PrintTo(const value_case& c, std::ostream* out)
{
    *out << "pair " << c.pair << " record \"" << c.record << "\"";
}

class InputDeckValueRecord : public ::testing::TestWithParam<value_case> {};

TEST_P(InputDeckValueRecord, ReadsAndEchoes)
{
    const value_case& c = GetParam();
    const input_deck deck = read_deck_from(join_lines(with_value(example_lines(), c.pair, c.record)));
    // Anything but pair 1 is taken from mean_pressure, so a case for another pair needs a further
    // branch here.
    const double read = c.pair == 1 ? deck.exp_swept_volume : deck.mean_pressure;
    EXPECT_EQ(read, c.value);
    // The check above holds for 0.0 against -0.0; only the sign bit tells them apart.
    EXPECT_EQ(std::signbit(read), std::signbit(c.value));
    const std::vector<std::string> echo = split_records(echo_of(deck));
    ASSERT_EQ(echo.size(), 48u);
    EXPECT_EQ(echo[static_cast<std::size_t>(2 * c.pair - 1)], c.echoed);
}

// Values sit in the first 21 columns. Without a point the last nine digits are decimals, so "300"
// is 300 / 10^9 = 3.0E-7. The echo needs one column for the point and nine for decimals, leaving
// eleven for sign and whole digits: 12345678901.0 just fits, while 100000000000.0 has twelve and
// turns into asterisks. The value in the deck is unaffected by that.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputDeckValueRecord,
    ::testing::Values(
        value_case{"NoPointHasNineImpliedDecimals", 1, "300", 3.0E-7, "          0.000000300"},
        value_case{"PointMakesItWhole", 1, "300.", 300.0, "        300.000000000"},
        value_case{"AllBlankIsZero", 1, "                     ", 0.0, "          0.000000000"},
        value_case{"EmptyIsZero", 1, "", 0.0, "          0.000000000"},
        value_case{"MinusZeroKeepsItsSign", 1, "-0.0", -0.0, "         -0.000000000"},
        // Only nine decimals show in the echo; the value keeps them all.
        value_case{"TenDecimalsUsedInFull", 1, "2.0000000006", 2.0000000006, "          2.000000001"},
        value_case{"CommentAfterColumn21", 1, "               120.82 cm3, measured", 120.82,
                   "        120.820000000"},
        // Digits right behind the field are not part of it.
        value_case{"DigitsAfterColumn21", 1, "                  1.5999", 1.5, "          1.500000000"},
        value_case{"TooWideForTheEcho", 17, "100000000000.0", 100000000000.0, std::string(21, '*')},
        value_case{"WidestThatFits", 17, "12345678901.0", 12345678901.0, "12345678901.000000000"}),
    [](const ::testing::TestParamInfo<value_case>& case_info) { return std::string(case_info.param.name); });

// Counts have a narrower field than the other values and are right-aligned in 18 columns when
// echoed. An empty or blank record counts as zero.
TEST(InputDeckReading, CountFieldIsEighteenColumns)
{
    struct count_case {
        std::string record;
        std::int32_t value;
        std::string echoed;
    };
    // Blanks inside the field are skipped, so "  - 1 2" gives -12, and the echo shows the number
    // closed up. The two ten-digit cases are the largest 32-bit integer and its negative.
    const std::vector<count_case> cases = {
        {"                40", 40, "                40"},
        {"                409 tubes", 40, "                40"},  // the 9 stands in column 19
        {"", 0, "                 0"},
        {"   ", 0, "                 0"},
        {"        2147483647", 2147483647, "        2147483647"},
        {"       -2147483647", -2147483647, "       -2147483647"},
        {"  - 1 2", -12, "               -12"},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE("count record \"" + c.record + "\"");
        // Pair 14 is the cooler's tube count. Pair 13 before it keeps its 40, which shows that the
        // altered record did not disturb its neighbour.
        const input_deck deck = read_deck_from(join_lines(with_value(example_lines(), 14, c.record)));
        EXPECT_EQ(deck.cooler_tube_count, c.value);
        EXPECT_EQ(deck.heater_tube_count, 40);
        const std::vector<std::string> echo = split_records(echo_of(deck));
        ASSERT_EQ(echo.size(), 48u);
        // Index 27 is 2 * 14 - 1, the value record of pair 14.
        EXPECT_EQ(echo[27], c.echoed);
    }
}

TEST(InputDeckEcho, EveryLabelIsExactlyOneHundredCharacters)
{
    std::vector<std::string> lines = example_lines();
    // 117 characters, so the cut at column 100 falls exactly between the last L and the word
    // behind it.
    const std::string long_label = std::string(100, 'L') + "beyond column 100";
    lines[0] = long_label;
    // An empty label still takes a whole record of 100 blanks, which keeps labels and values
    // alternating in the echo.
    lines[2] = "";
    lines[4] = "  leading and trailing blanks  ";
    const input_deck deck = read_deck_from(join_lines(lines, "\r\n"));
    const std::string bytes = echo_of(deck);
    const std::vector<std::string> echo = split_records(bytes);
    ASSERT_EQ(echo.size(), 48u);

    EXPECT_EQ(echo[0], std::string(100, 'L'));
    EXPECT_EQ(echo[2], std::string(100, ' '));
    EXPECT_EQ(echo[4], padded_label("  leading and trailing blanks  "));
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        EXPECT_EQ(echo[2 * k].size(), 100u) << "label " << k + 1;
        // Indexes 12 and 13 are pairs 13 and 14, the tube counts with their 18 columns; the other
        // 22 values take 21.
        const std::size_t value_width = k == 12 || k == 13 ? 18u : 21u;
        EXPECT_EQ(echo[2 * k + 1].size(), value_width) << "value " << k + 1;
    }
}

TEST(InputDeckEcho, ExampleDeckEchoesInFileUnits)
{
    const input_deck deck = read_deck_from(join_lines(example_lines()));
    const std::string bytes = echo_of(deck);
    const std::vector<std::string> echo = split_records(bytes);
    ASSERT_EQ(echo.size(), 48u);
    // 24 labels of 100 characters, 22 values of 21 and 2 counts of 18, each with two bytes of line
    // end: 2448 + 506 + 40 = 2994 bytes.
    EXPECT_EQ(bytes.size(), 24 * 102 + 22 * 23 + 2 * 20);
    EXPECT_EQ(echo[1], "        120.820000000");
    EXPECT_EQ(echo[9], "         90.000000000");
    // The deck holds 0.00916088417..., and the echo rounds it to nine decimals.
    EXPECT_EQ(echo[15], "          0.009160884");
    EXPECT_EQ(echo[25], "                40");
    EXPECT_EQ(echo[27], "               312");
    EXPECT_EQ(echo[33], "    4130000.000000000");
    EXPECT_EQ(echo[41], "          0.000019900");
}

TEST(InputDeckConversion, ConvertsEachValueByItsOwnUnit)
{
    // Value k of the deck is k + 0.5, so that a value taken from or
    // converted as the wrong pair shows.
    std::vector<std::string> lines = example_lines();
    for (int pair = 1; pair <= 24; ++pair) {
        // The tube counts keep their example values, because an integer field does not accept a
        // point.
        if (pair != 13 && pair != 14) {
            lines = with_value(lines, pair, std::to_string(pair) + ".5");
        }
    }
    input_deck deck = read_deck_from(join_lines(lines));
    convert_deck_units(deck);

    // Numbers ending in .5 are exact in binary, and the expected side divides just as the
    // conversion does. Multiplying by 1e-6 instead could differ in the last bit and fail these
    // exact checks.
    EXPECT_EQ(deck.exp_swept_volume, 1.5 / 1000000.0);
    EXPECT_EQ(deck.comp_swept_volume, 2.5 / 1000000.0);
    EXPECT_EQ(deck.exp_clearance_volume, 3.5 / 1000000.0);
    EXPECT_EQ(deck.comp_clearance_volume, 4.5 / 1000000.0);
    // The order matters for the last bit: first times pi, then divided by 180. The literal is pi
    // rounded to single precision.
    EXPECT_EQ(deck.phase_angle, 5.5 * 3.1415927410125732 / 180.0);
    EXPECT_EQ(deck.regen_void_volume, 6.5 / 1000000.0);
    EXPECT_EQ(deck.heater_tube_area, 7.5 / 10000.0);
    EXPECT_EQ(deck.cooler_tube_area, 8.5 / 10000.0);
    EXPECT_EQ(deck.heater_tube_perimeter, 9.5 / 100.0);
    EXPECT_EQ(deck.cooler_tube_perimeter, 10.5 / 100.0);
    EXPECT_EQ(deck.heater_tube_length, 11.5 / 100.0);
    EXPECT_EQ(deck.cooler_tube_length, 12.5 / 100.0);
    EXPECT_EQ(deck.heater_tube_count, 40);
    EXPECT_EQ(deck.cooler_tube_count, 312);
    // From here on the values pass through the conversion unchanged.
    EXPECT_EQ(deck.heater_temp, 15.5);
    EXPECT_EQ(deck.cooler_temp, 16.5);
    EXPECT_EQ(deck.mean_pressure, 17.5);
    EXPECT_EQ(deck.gas_constant, 18.5);
    EXPECT_EQ(deck.gas_cp, 19.5);
    EXPECT_EQ(deck.gas_cv, 20.5);
    EXPECT_EQ(deck.gas_viscosity, 21.5);
    EXPECT_EQ(deck.regen_hot_drop, 22.5);
    EXPECT_EQ(deck.regen_cold_rise, 23.5);
    EXPECT_EQ(deck.mass_factor, 24.5);
}

TEST(InputDeckConversion, RightAngleUsesTheSinglePrecisionPi)
{
    input_deck deck = read_deck_from(join_lines(example_lines()));
    // Echoed before the conversion, so the angle still shows in degrees; the radians exist only in
    // the converted deck.
    const std::vector<std::string> echo = split_records(echo_of(deck));
    ASSERT_EQ(echo.size(), 48u);
    EXPECT_EQ(echo[9], "         90.000000000");
    convert_deck_units(deck);
    // About 4.4e-8 more than half of pi in double precision, so a switch to the double constant
    // would fail here.
    EXPECT_EQ(deck.phase_angle, 1.5707963705062866);
    EXPECT_EQ(deck.exp_swept_volume, 0.00012082);
}

TEST(InputDeckConversion, TooWideValueIsUsedInFull)
{
    // The same value prints as asterisks in the echo, yet the conversion works on the stored
    // number: 1e11 cm3 / 1e6 = 100000 m3.
    input_deck deck = read_deck_from(join_lines(with_value(example_lines(), 1, "100000000000.0")));
    convert_deck_units(deck);
    EXPECT_EQ(deck.exp_swept_volume, 100000.0);
}

TEST(InputDeckReading, FailureNamesTheInputUnitAndItsReason)
{
    struct failure_case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    std::vector<std::string> short_deck = example_lines();
    // Leaves pair 24 with a label but no value, so the end of the file is met on the very last
    // read.
    short_deck.pop_back();
    std::vector<std::string> missing_label = example_lines();
    // Each later record moves up by one: the value of pair 4 is taken as its label, which is
    // accepted, and the label of pair 5 as its value, which is not.
    missing_label.erase(missing_label.begin() + 6);  // the label of pair 4
    // A tab is not treated as a blank, a count may not contain a point, and 2147483648 is one more
    // than a 32-bit integer can hold. Malformed and overflowing numbers have separate reasons.
    const std::vector<failure_case> cases = {
        {"47 lines", join_lines(short_deck), "End of file"},
        {"empty file", "", "End of file"},
        {"label read as a value", join_lines(missing_label), "Bad value during floating point read"},
        {"tab before the number", join_lines(with_value(example_lines(), 1, "\t120.82")),
         "Bad value during floating point read"},
        {"count with a point", join_lines(with_value(example_lines(), 13, "12.0")), "Bad value during integer read"},
        {"count beyond 32 bits", join_lines(with_value(example_lines(), 13, "2147483648")),
         "Value overflowed during integer read"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_deck_from(c.bytes);
            // Reached only when nothing was thrown. Without it a deck that is wrongly accepted
            // would pass silently.
            ADD_FAILURE() << "the deck was read";
        } catch (const run_failure& failure) {
            EXPECT_EQ(failure.reason, c.reason);
            // Besides the reason, a failure carries where it arose: site, unit number and file
            // name must match the unit connected in read_deck_from.
            EXPECT_EQ(failure.site, failure_site::file_unit);
            EXPECT_EQ(failure.unit_number, 1);
            EXPECT_EQ(failure.file_name, "input");
        }
    }
}

}  // namespace
}  // namespace stirling
