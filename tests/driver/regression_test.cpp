// A whole run of a short deck compared byte for byte with its committed
// report. The report's values were checked against an independent
// implementation of the model's formulas.
//
// The C library picks FMA/AVX2 variants of sin, cos and pow by CPU at run
// time, and they can differ in the last bit; the run pins the baseline
// variants so that the bytes are the same on every x86-64 machine.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace stirling {
namespace {

using testing::fixture_path;
using testing::read_file;
using testing::run_program;
using testing::temp_folder;
using testing::write_file;

TEST(Regression, ThreeSpeedDeckGivesItsCommittedReport)
{
    const temp_folder folder;
    write_file(folder / "input", read_file(fixture_path("fixtures/decks/three-speed-air.deck")));
    testing::run_setup pinned_math;
    pinned_math.environment = {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX"};
    const testing::program_run run = run_program(folder.path(), pinned_math);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(run.standard_output, read_file(fixture_path("fixtures/expected/three-speed-air.stdout")));
    const std::string expected = read_file(fixture_path("fixtures/expected/three-speed-air.results"));
    const std::string actual = read_file(folder / "results");
    ASSERT_EQ(actual.size(), expected.size());
    if (actual != expected) {
        // Name the first differing record rather than dump half a megabyte.
        const std::size_t at = std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin();
        const std::size_t record_start = expected.rfind('\n', at) == std::string::npos ? 0 : expected.rfind('\n', at) + 1;
        const std::size_t record_end = expected.find('\n', at);
        FAIL() << "first difference at byte " << at << "\nexpected: "
               << expected.substr(record_start, record_end - record_start)
               << "\nactual:   " << actual.substr(record_start, actual.find('\n', at) - record_start);
    }
}

}  // namespace
}  // namespace stirling
