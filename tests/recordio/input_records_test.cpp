// Reading the input file: records split at LF, the end of the file, and
// the one field at the start of each record.
#include "recordio/file_unit.hpp"
#include "recordio/formatted_record.hpp"
#include "recordio/run_failure.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace stirling {
namespace {

// The statement text handed to the read calls. expect_read_failure compares the failure's
// statement with this same constant, so a read that loses or changes the text is noticed.
constexpr std::string_view statement = "read_input_deck, record 7";

// A run folder holding a file "input", connected as unit 1 the way the
// program connects it.
class InputRecords : public ::testing::Test {
protected:
    // The descriptor is the folder that connect resolves "input" against, and make_reads_fail
    // reuses it as something that cannot be read as a file.
    InputRecords() : folder_fd_(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~InputRecords() override
    {
        // Both descriptors are closed before the members are destroyed, so nothing is open in the
        // folder when folder_ goes. Errors are ignored because a test may leave the unit at its
        // end, after a failed read, or on a directory.
        close_unit_ignoring_errors(unit_);
        ::close(folder_fd_);
    }

    // Tests call this repeatedly on the same unit_, often after a failed read, and rely on each
    // connection starting at the first record of the new bytes. The reference returned is to the
    // fixture's own unit.
    file_unit& connect(const std::string& bytes)
    {
        // The file is written first because the unit is connected as an old_file.
        testing::write_file(folder_ / "input", bytes);
        connect_unit(unit_, folder_fd_, 1, "input", unit_status::old_file, unit_use::reading);
        return unit_;
    }

    // Every record up to the end of the file; the end stays the end.
    std::vector<std::string> all_records(const std::string& bytes)
    {
        connect(bytes);
        std::vector<std::string> records;
        for (;;) {
            // An empty record and the end of the file both come with empty text, so at_end alone
            // tells them apart: "\n" yields one empty record, "" yields none.
            input_record record = next_input_record(unit_, statement);
            if (record.at_end) {
                EXPECT_EQ(record.text, "");
                break;
            }
            records.push_back(std::move(record.text));
        }
        // One more request after the end must report the end again, not start over or throw.
        EXPECT_TRUE(next_input_record(unit_, statement).at_end);
        return records;
    }

    // Points the connected unit's descriptor at the run folder itself, so
    // that the next read is refused by the system.
    void make_reads_fail() { ASSERT_GE(::dup2(folder_fd_, unit_.fd), 0); }

    file_unit unit_;

private:
    // Members are initialized in the order declared, so the folder must stand before folder_fd_,
    // whose initializer opens its path.
    testing::temp_folder folder_;
    int folder_fd_;
};

// The failure a read throws; fails the test when it throws none.
run_failure failure_of(const std::function<void()>& read)
{
    // Only run_failure is caught. Any other exception passes through and fails the test under its
    // own type.
    try {
        read();
    } catch (const run_failure& failure) {
        return failure;
    }
    // ADD_FAILURE records the failure and goes on. FAIL would not compile here, since it returns
    // without a value.
    ADD_FAILURE() << "the read did not fail";
    return {};
}

// Every failed read must name the unit as connect set it up: unit 1, file "input". The checks are
// EXPECTs, so one wrong field does not hide the others.
void expect_read_failure(const run_failure& failure, const std::string& reason)
{
    EXPECT_EQ(failure.reason, reason);
    EXPECT_EQ(failure.site, failure_site::file_unit);
    EXPECT_EQ(failure.unit_number, 1);
    EXPECT_EQ(failure.file_name, "input");
    EXPECT_EQ(failure.statement, statement);
}

::testing::AssertionResult same_double(double actual, double expected)
{
    // Comparing the bits tells -0.0 from 0.0, which == would call equal, and allows no rounding
    // difference at all.
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
}

// Used to place text at a column: blanks(20) + "12.5" puts the 1 in column 21.
std::string blanks(std::size_t n)
{
    return std::string(n, ' ');
}

TEST_F(InputRecords, RecordsEndAtLFWithOneCRBeforeItDropped)
{
    struct split_case {
        std::string bytes;
        std::vector<std::string> records;
    };
    // The case with a NUL inside gives its lengths explicitly, because a string built from the
    // bare literal would stop at the NUL. It shows that a NUL is an ordinary character of a
    // record.
    const std::vector<split_case> cases = {
        {"label\n  1.5\n", {"label", "  1.5"}},
        {"label\r\n  1.5\r\n", {"label", "  1.5"}},
        {"label\r\r\n  1.5\n", {"label\r", "  1.5"}},  // only one CR goes
        {"la\rbel\n", {"la\rbel"}},                    // a lone CR stays
        {"\rlabel\n", {"\rlabel"}},
        {"label\n  1.5", {"label", "  1.5"}},          // last line without LF
        {"label\n  1.5\r", {"label", "  1.5\r"}},      // a CR ends a record only before LF
        {"a\rb\rc\r", {"a\rb\rc\r"}},                  // CR-only line ends: one record
        {"\n", {""}},
        {"\r\n", {""}},
        {"\n\n", {"", ""}},
        {"\n\r\n \n", {"", "", " "}},
        {"", {}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"  trailing  \n", {"  trailing  "}},
    };
    for (const split_case& c : cases) {
        // PrintToString escapes control characters, so a failing case shows its CRs and LFs.
        EXPECT_EQ(all_records(c.bytes), c.records) << ::testing::PrintToString(c.bytes);
    }
}

TEST_F(InputRecords, ACROnTheFarSideOfABufferRefillIsStillDropped)
{
    // The first record fills the read buffer but for "ab\r"; the LF comes
    // with the next refill.
    const std::string first(unit_buffer_bytes - 4, 'x');
    const std::string bytes = first + "\nab\r\ncd\r\n";
    // The x's and their LF end at index unit_buffer_bytes - 4, then a, b and CR fill the last
    // three places, which leaves the second LF at index unit_buffer_bytes, the first byte of the
    // refill. The search starts past the first LF. Without this check a changed layout would let
    // the test pass without crossing the boundary.
    ASSERT_EQ(bytes.find('\n', first.size() + 1), unit_buffer_bytes);
    connect(bytes);
    // Taking 100 characters still uses up the whole first record, so the next request gives "ab"
    // and not the remaining x's.
    EXPECT_EQ(read_text_field(unit_, 100, statement), first.substr(0, 100));
    EXPECT_EQ(next_input_record(unit_, statement).text, "ab");
    EXPECT_EQ(next_input_record(unit_, statement).text, "cd");
    EXPECT_TRUE(next_input_record(unit_, statement).at_end);
}

TEST_F(InputRecords, LFAndCRLFDecksGiveTheSameRecords)
{
    const std::string lf_deck = testing::example_deck("helium-engine.deck");
    // A CR already in the deck would become a second one before LF in the copy, and only one is
    // dropped.
    ASSERT_EQ(lf_deck.find('\r'), std::string::npos);
    std::string crlf_deck;
    for (char c : lf_deck) {
        if (c == '\n') {
            crlf_deck += '\r';
        }
        crlf_deck += c;
    }
    const std::vector<std::string> lf_records = all_records(lf_deck);
    // Pinning the count keeps the comparison below from passing on two empty lists.
    EXPECT_EQ(lf_records.size(), 48U);
    EXPECT_EQ(all_records(crlf_deck), lf_records);
}

TEST_F(InputRecords, AFieldPastTheLastRecordMeetsTheEndOfFile)
{
    using read_statement = std::function<void(file_unit&)>;
    // One read of each kind, since the end of the file must be reported alike for text, real and
    // integer fields.
    const std::vector<read_statement> reads = {
        [](file_unit& unit) { read_text_field(unit, 100, statement); },
        [](file_unit& unit) { read_fixed_field(unit, 21, 9, statement); },
        [](file_unit& unit) { read_integer_field(unit, 18, statement); },
    };
    for (const read_statement& read : reads) {
        // An empty file: the very first field fails.
        connect("");
        expect_read_failure(failure_of([&] { read(unit_); }), "End of file");
        // Failing again does not wrap around.
        expect_read_failure(failure_of([&] { read(unit_); }), "End of file");

        // A last line without LF is still read; the request after it fails.
        connect("label\n               2.5");
        EXPECT_EQ(read_text_field(unit_, 5, statement), "label");
        // The field has an explicit point, so the 9 implied decimals do not apply and the value is
        // 2.5.
        EXPECT_EQ(read_fixed_field(unit_, 21, 9, statement), 2.5);
        expect_read_failure(failure_of([&] { read(unit_); }), "End of file");

        // With the LF, the same.
        connect("label\n               2.5\n");
        // The values were checked above. These two reads only move the unit to the end, where the
        // final LF must not count as one more, empty record.
        read_text_field(unit_, 5, statement);
        read_fixed_field(unit_, 21, 9, statement);
        expect_read_failure(failure_of([&] { read(unit_); }), "End of file");
    }
}

TEST_F(InputRecords, ADeckOf47LinesFailsOnTheLastRead)
{
    std::string deck;
    // 24 labels but only 23 values make 47 lines, so the request for the 48th meets the end.
    for (int pair = 1; pair <= 24; ++pair) {
        deck += "Label " + std::to_string(pair) + "\n";
        if (pair < 24) {
            deck += "               " + std::to_string(pair) + ".5\n";
        }
    }
    connect(deck);
    for (int pair = 1; pair < 24; ++pair) {
        const std::string label = "Label " + std::to_string(pair);
        EXPECT_EQ(read_text_field(unit_, 100, statement), label + blanks(100 - label.size()));
        // Exact comparison is fine here, because a small whole number plus 0.5 has an exact binary
        // form.
        EXPECT_EQ(read_fixed_field(unit_, 21, 9, statement), pair + 0.5);
    }
    EXPECT_EQ(read_text_field(unit_, 100, statement), "Label 24" + blanks(92));
    expect_read_failure(failure_of([&] { read_fixed_field(unit_, 21, 9, statement); }), "End of file");
}

TEST_F(InputRecords, ATextFieldHoldsTheFirstCharactersOfItsRecord)
{
    // The label takes 35 characters and the blanks 70, so the x stands in column 106 and must not
    // appear in a field of 100.
    const std::string long_label = "Expansion space swept volume (cm^3)" + blanks(70) + "x";
    ASSERT_GT(long_label.size(), 100U);
    // In order: a record too long, one ended by CRLF, an empty one, one with blanks of its own
    // that must be kept, and one that fits exactly.
    connect(long_label + "\n" + "short\r\n" + "\n" + "  padded  \n" + std::string(100, 'y') + "\n");
    EXPECT_EQ(read_text_field(unit_, 100, statement), long_label.substr(0, 100));
    EXPECT_EQ(read_text_field(unit_, 100, statement), "short" + blanks(95));
    EXPECT_EQ(read_text_field(unit_, 100, statement), blanks(100));
    EXPECT_EQ(read_text_field(unit_, 100, statement), "  padded  " + blanks(90));
    EXPECT_EQ(read_text_field(unit_, 100, statement), std::string(100, 'y'));
}

TEST_F(InputRecords, AValueIsReadFromTheFirst21Columns)
{
    struct value_case {
        std::string record;
        double expected;
    };
    // Without a point the last 9 digits are decimals: "12" is 12 / 10^9 = 1.2e-8, and a lone 1 in
    // column 21 is 1.0e-9. With 17 blanks, "1.5E3" is cut to "1.5E", which reads as 1.5; with 15
    // blanks, "1.5E+3" ends exactly in column 21 and keeps its exponent. A blank or missing field
    // is zero, and a D exponent works like E.
    const std::vector<value_case> cases = {
        {"               120.82", 120.82},
        {"120.82", 120.82},
        {blanks(20) + "12.5", 1.0e-9},                 // the field ends after the 1
        {"                 12.5, then a remark", 12.5},  // text after column 21 ignored
        {"                 12.5\t\t**", 12.5},
        {blanks(17) + "1.5E3", 1.5},                   // the field ends after the E
        {blanks(15) + "1.5E+3", 1500.0},
        {"12", 1.2e-8},                                // implied decimals
        {"", 0.0},
        {blanks(40), 0.0},
        {"                 -0.0", -0.0},
        {"               1.5D-3", 1.5e-3},
    };
    for (const value_case& c : cases) {
        connect(c.record + "\n");
        // same_double is needed for the -0.0 case, whose sign == would not check.
        EXPECT_TRUE(same_double(read_fixed_field(unit_, 21, 9, statement), c.expected)) << '"' << c.record << '"';
    }
}

TEST_F(InputRecords, AMalformedValueFailsTheRead)
{
    // Each offending character lies within the first 21 columns, unlike the remarks after column
    // 21 that the test above accepts. A sign, point or exponent without any digit is refused,
    // although a wholly blank field is zero.
    const std::vector<std::string> records = {
        "\t12.5",
        "12.5\r\r",       // the second CR is part of the field
        blanks(20) + "-5",  // the sign ends the field
        "   1,5",
        "   1.2.5",
        "   .",
        "   E5",
        "   1.5E3x",
    };
    for (const std::string& record : records) {
        connect(record + "\n");
        expect_read_failure(failure_of([&] { read_fixed_field(unit_, 21, 9, statement); }),
                            "Bad value during floating point read");
    }
}

TEST_F(InputRecords, ACountIsReadFromTheFirst18Columns)
{
    struct count_case {
        std::string record;
        std::int32_t expected;
    };
    // Only 18 columns count: with 17 blanks the 4 is in column 18 and the two zeros after it are
    // dropped, giving 4 and not 400. A sign with blanks after it inside the field is 0, while a
    // sign in column 18 itself is refused below.
    const std::vector<count_case> cases = {
        {"               400", 400},
        {"400", 400},
        {"", 0},
        {blanks(18) + "7", 0},          // beyond the field
        {blanks(17) + "4" + "00", 4},
        {"                12 tubes", 12},
        {"        2147483647", 2147483647},
        {"       -2147483647", -2147483647},
        {"      -           ", 0},  // a sign followed only by blanks
    };
    for (const count_case& c : cases) {
        connect(c.record + "\n");
        EXPECT_EQ(read_integer_field(unit_, 18, statement), c.expected) << '"' << c.record << '"';
    }

    struct failing_case {
        std::string record;
        std::string reason;
    };
    // The accepted range is symmetric: -2147483648 overflows although a 32-bit integer could hold
    // it, and -2147483647 is the lowest value read.
    const std::vector<failing_case> failing = {
        {"              12.0", "Bad value during integer read"},
        {"12,", "Bad value during integer read"},
        {"\t12", "Bad value during integer read"},
        {blanks(17) + "-", "Bad value during integer read"},  // the sign ends the field
        {"        2147483648", "Value overflowed during integer read"},
        {"       -2147483648", "Value overflowed during integer read"},
    };
    for (const failing_case& c : failing) {
        connect(c.record + "\n");
        expect_read_failure(failure_of([&] { read_integer_field(unit_, 18, statement); }), c.reason);
    }
}

TEST_F(InputRecords, AVeryLongLineIsReadWhole)
{
    const std::size_t five_megabytes = 5U << 20U;
    std::string long_label = "Heater tube length (cm)";
    long_label += std::string(five_megabytes, 'z');
    // 16 blanks and "120.5" fill the 21 columns, so the first # stands in column 22. Were it taken
    // into the field, the read would fail.
    std::string long_value = "                120.5";  // column 21 is the last of the field
    long_value += std::string(five_megabytes, '#');
    connect(long_label + "\r\n" + long_value + "\n" + "                  2.5\n" + "last");

    // Each read must pass over the remaining five megabytes of its record, or the next field would
    // start among the z's or #'s.
    EXPECT_EQ(read_text_field(unit_, 100, statement), long_label.substr(0, 100));
    EXPECT_EQ(read_fixed_field(unit_, 21, 9, statement), 120.5);
    EXPECT_EQ(read_fixed_field(unit_, 21, 9, statement), 2.5);
    EXPECT_EQ(read_text_field(unit_, 4, statement), "last");
    expect_read_failure(failure_of([&] { read_text_field(unit_, 100, statement); }), "End of file");
}

TEST_F(InputRecords, ARefusedReadEndsTheRunWithTheSystemsText)
{
    // The bytes are a good record, so the failure can only come from the exchanged descriptor.
    connect("label\n");
    // This must come after connect, which sets unit_.fd, and before the first read, which could
    // leave "label" in the buffer. The descriptor keeps its number but now refers to a directory,
    // and reading that gives EISDIR.
    make_reads_fail();
    expect_read_failure(failure_of([&] { read_text_field(unit_, 100, statement); }), std::strerror(EISDIR));
}

}  // namespace
}  // namespace stirling
