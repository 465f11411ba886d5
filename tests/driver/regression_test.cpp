// Whole runs compared byte for byte: a short deck against its committed
// report, and a deck whose report the C library's processor-specific
// variants of sin, cos and pow would change, run under each variant.
//
// Both hold only with SLEEF's deterministic functions; a build with the C
// library's functions (STIRLING_PLATFORM_MATH) skips them.
#include "engine/elementary_functions.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace stirling {
namespace {

using testing::fixture_path;
using testing::read_file;
using testing::run_program;
using testing::temp_folder;
using testing::write_file;

// The results file of a complete run of `deck` with `setup`.
std::string results_of(const std::string& deck, const testing::run_setup& setup = {})
{
    const temp_folder folder;
    write_file(folder / "input", deck);
    const testing::program_run run = run_program(folder.path(), setup);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_error, "");
    return read_file(folder / "results");
}

// Names the first differing record rather than dump half a megabyte.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    const auto first = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(first.first - actual.begin());
    const std::size_t previous_end = expected.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t record_start = (previous_end == std::string::npos || at == 0) ? 0 : previous_end + 1;
    const auto record = [&](const std::string& bytes) {
        return record_start >= bytes.size() ? std::string("(none)")
                                             : bytes.substr(record_start, bytes.find('\n', at) - record_start);
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << "\nexpected: " << record(expected)
                                         << "\nactual:   " << record(actual);
}

TEST(Regression, ThreeSpeedDeckGivesItsCommittedReport)
{
    if (!same_bits_on_every_machine) {
        GTEST_SKIP() << "the C library's elementary functions may differ in the last bit by processor";
    }
    // No GLIBC_TUNABLES: whichever variants the C library picks here.
    const temp_folder folder;
    write_file(folder / "input", read_file(fixture_path("fixtures/decks/three-speed-air.deck")));
    const testing::program_run run = run_program(folder.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(run.standard_output, read_file(fixture_path("fixtures/expected/three-speed-air.stdout")));
    EXPECT_TRUE(same_bytes(read_file(folder / "results"),
                           read_file(fixture_path("fixtures/expected/three-speed-air.results"))));
}

TEST(Regression, SameReportUnderEveryCLibraryVariant)
{
    if (!same_bits_on_every_machine) {
        GTEST_SKIP() << "the C library's elementary functions may differ in the last bit by processor";
    }
    // One slow speed of the helium engine: its many cycles carry a last-bit
    // difference of one power into thousands of printed digits when the
    // report depends on the C library's sin, cos or pow.
    const std::string deck = read_file(fixture_path("fixtures/decks/warm-heater-helium.deck"));
    const std::string default_variants = results_of(deck);
    testing::run_setup baseline;
    baseline.environment = {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX"};
    EXPECT_TRUE(same_bytes(results_of(deck, baseline), default_variants));
}

}  // namespace
}  // namespace stirling
