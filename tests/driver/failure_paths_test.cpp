// How a run ends when a file operation fails: the built program is run in
// temporary folders and its exit status, both console streams and the
// bytes of "input" and "results" are checked.
#include "recordio/file_unit.hpp"
#include "recordio/run_failure.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace stirling {
namespace {

using testing::program_run;
using testing::read_file;
using testing::run_program;
using testing::split_records;
using testing::temp_folder;
using testing::write_file;

const std::string location_prefix = "stirling-sim: run-time failure at ";

std::vector<std::string> deck_lines()
{
    std::vector<std::string> lines;
    const std::string bytes = testing::example_deck("helium-engine.deck");
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t lf = bytes.find('\n', start);
        lines.push_back(bytes.substr(start, lf - start));
        if (lf == std::string::npos) {
            break;
        }
        start = lf + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string bytes;
    for (const std::string& line : lines) {
        bytes += line + "\n";
    }
    return bytes;
}

// The example deck with the value record of pair k (1-based) replaced.
std::string deck_with_value(int pair, const std::string& record)
{
    std::vector<std::string> lines = deck_lines();
    lines.at(static_cast<std::size_t>(2 * pair - 1)) = record;
    return joined(lines);
}

// A deck whose gas mass is zero: the temperatures turn NaN in the first
// cycle, so 1 Hz is simulated in two cycles and is the only speed.
std::string quick_deck()
{
    return deck_with_value(24, "0.0");
}

struct report_check {
    bool console_empty = true;    // nothing on standard output
    bool notices_before = false;  // notices of the sweep may precede the report
};

// Checks the three lines of a failure report on standard error and the exit
// status. `where` is the end of the location line, such as
// (unit 1, file "input").
void expect_failure_report(const program_run& run, const std::string& where, const std::string& reason,
                           report_check check = {})
{
    EXPECT_EQ(run.exit_status, 2);
    if (check.console_empty) {
        EXPECT_EQ(run.standard_output, "");
    }
    const std::string& err = run.standard_error;
    std::size_t start = 0;
    if (check.notices_before) {
        const std::size_t found = err.rfind("\n" + location_prefix);
        start = found == std::string::npos ? 0 : found + 1;
    }
    const std::size_t first_lf = err.find('\n', start);
    ASSERT_NE(first_lf, std::string::npos) << err;
    const std::string location = err.substr(start, first_lf - start);
    EXPECT_TRUE(location.starts_with(location_prefix)) << err;
    EXPECT_TRUE(location.ends_with(" " + where)) << location;
    EXPECT_GT(location.size(), location_prefix.size() + where.size() + 1) << "no statement named: " << location;
    EXPECT_EQ(err.substr(first_lf + 1), "No call trace is available.\nRun-time error: " + reason + "\n");
    EXPECT_EQ(err.substr(0, start).find("Run-time error"), std::string::npos) << err;
    EXPECT_EQ(run.standard_output.find("Run-time error"), std::string::npos);
}

const std::string on_input = "(unit 1, file \"input\")";
const std::string on_results = "(unit 2, file \"results\")";

// What the child sets up before it starts the program, beyond what
// run_program does.
TEST(FailurePaths, MissingInputTouchesNoResults)
{
    {
        temp_folder folder;
        const program_run run = run_program(folder.path());
        expect_failure_report(run, "(file: \"input\")", "No such file or directory");
        EXPECT_FALSE(std::filesystem::exists(folder / "results"));
    }
    {
        temp_folder folder;
        write_file(folder / "results", "older results\r\n");
        const program_run run = run_program(folder.path());
        expect_failure_report(run, "(file: \"input\")", "No such file or directory");
        EXPECT_EQ(read_file(folder / "results"), "older results\r\n");
    }
}

TEST(FailurePaths, DeckThatCannotBeReadLeavesResultsAsItWas)
{
    struct deck_case {
        const char* name;
        std::string input;
        std::string reason;
    };
    std::vector<std::string> short_deck = deck_lines();
    short_deck.pop_back();
    std::vector<std::string> missing_label = deck_lines();
    missing_label.erase(missing_label.begin() + 20);  // the label of pair 11
    const std::vector<deck_case> cases = {
        {"47 lines", joined(short_deck), "End of file"},
        {"empty input", "", "End of file"},
        {"missing label record", joined(missing_label), "Bad value during floating point read"},
        {"comma in a real", deck_with_value(3, "30,52"), "Bad value during floating point read"},
        {"tab before a real", deck_with_value(24, "\t1.0"), "Bad value during floating point read"},
        {"point in a count", deck_with_value(13, "40.0"), "Bad value during integer read"},
        {"letter in a count", deck_with_value(14, "312 tubes"), "Bad value during integer read"},
        {"count beyond 2147483647", deck_with_value(13, "2147483648"), "Value overflowed during integer read"},
        {"count below -2147483647", deck_with_value(14, "-2147483648"), "Value overflowed during integer read"},
    };
    const std::string older = "older results, much longer than a deck echo\r\n" + std::string(100000, '#');
    for (const deck_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            temp_folder folder;
            write_file(folder / "input", c.input);
            const program_run run = run_program(folder.path());
            expect_failure_report(run, on_input, c.reason);
            ASSERT_TRUE(std::filesystem::is_regular_file(folder / "results"));
            EXPECT_EQ(std::filesystem::file_size(folder / "results"), 0u);
            EXPECT_EQ(read_file(folder / "input"), c.input);
        }
        {
            temp_folder folder;
            write_file(folder / "input", c.input);
            write_file(folder / "results", older);
            const program_run run = run_program(folder.path());
            expect_failure_report(run, on_input, c.reason);
            EXPECT_EQ(read_file(folder / "results"), older);
        }
    }
}

TEST(FailurePaths, ReadOnlyResultsFailsAtTheFirstEchoRecordAfterTheWholeDeck)
{
    const std::string older = "read-only results\r\n";
    {
        temp_folder folder;
        write_file(folder / "input", testing::example_deck("helium-engine.deck"));
        write_file(folder / "results", older);
        ASSERT_EQ(::chmod((folder / "results").c_str(), 0444), 0);
        const program_run run = run_program(folder.path());
        expect_failure_report(run, on_results, "Cannot write to file opened for READ");
        EXPECT_EQ(read_file(folder / "results"), older);
        struct stat info {};
        ASSERT_EQ(::stat((folder / "results").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0444u);
    }
    {
        // The deck is read to its end before anything is written: a short
        // deck fails on reading, not on the read-only file.
        temp_folder folder;
        std::vector<std::string> short_deck = deck_lines();
        short_deck.pop_back();
        write_file(folder / "input", joined(short_deck));
        write_file(folder / "results", older);
        ASSERT_EQ(::chmod((folder / "results").c_str(), 0444), 0);
        const program_run run = run_program(folder.path());
        expect_failure_report(run, on_input, "End of file");
        EXPECT_EQ(read_file(folder / "results"), older);
    }
}

TEST(FailurePaths, DirectoryInPlaceOfAFileFailsAtConnect)
{
    {
        temp_folder folder;
        std::filesystem::create_directory(folder / "input");
        const program_run run = run_program(folder.path());
        expect_failure_report(run, "(file: \"input\")", "Is a directory");
        EXPECT_FALSE(std::filesystem::exists(folder / "results"));
    }
    {
        temp_folder folder;
        const std::string deck = testing::example_deck("helium-engine.deck");
        write_file(folder / "input", deck);
        std::filesystem::create_directory(folder / "results");
        const program_run run = run_program(folder.path());
        expect_failure_report(run, "(file: \"results\")", "Is a directory");
        EXPECT_TRUE(std::filesystem::is_empty(folder / "results"));
        EXPECT_EQ(read_file(folder / "input"), deck);
    }
}

TEST(FailurePaths, FullDeviceAsResultsFailsAtTheFirstEchoRecord)
{
    temp_folder folder;
    write_file(folder / "input", testing::example_deck("helium-engine.deck"));
    std::filesystem::create_symlink("/dev/full", folder / "results");
    const program_run run = run_program(folder.path());
    expect_failure_report(run, on_results, std::strerror(ENOSPC));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "results"));
}

TEST(FailurePaths, ResultsRefusedMidRunKeepsWhatReachedTheFile)
{
    // "results" may not grow beyond 20000 bytes: the echo and the first
    // rows fit in the buffer; the write-out that crosses the limit fails
    // while the crank-angle rows of 1 Hz are written.
    temp_folder folder;
    write_file(folder / "input", quick_deck());
    testing::run_setup setup;
    setup.file_size_limit = 20000;
    const program_run run = run_program(folder.path(), setup);
    expect_failure_report(run, on_results, std::strerror(EFBIG), {.console_empty = false, .notices_before = true});
    EXPECT_EQ(run.standard_output, " Calculating results for an engine frequency (Hz) of  1.\r\n");

    const std::string bytes = read_file(folder / "results");
    ASSERT_EQ(bytes.size(), 20000u);
    // The first 20000 bytes of the run's records, none repeated.
    const std::vector<std::string> records = split_records(bytes.substr(0, bytes.rfind('\n') + 1));
    ASSERT_GT(records.size(), 52u);
    EXPECT_EQ(records[1], "        120.820000000");
    EXPECT_TRUE(records[51].starts_with(" Crank angle(deg)"));
    for (std::size_t i = 52; i < records.size(); ++i) {
        ASSERT_EQ(records[i].size(), 407u) << "record " << i + 1;
    }
    EXPECT_EQ(bytes.find("Expansion space swept volume", 1), std::string::npos);
}

TEST(FailurePaths, RefusedProgressLineLeavesOnlyTheNewRecords)
{
    // An older, much longer results file is cut behind the first echo
    // record; the run then fails at its first console line, after the
    // echo and the first speed's header records.
    temp_folder folder;
    const std::string deck = quick_deck();
    write_file(folder / "input", deck);
    write_file(folder / "results", std::string(200000, 'o') + "\r\n");
    testing::run_setup setup;
    setup.console = "/dev/full";
    const program_run run = run_program(folder.path(), setup);
    expect_failure_report(run, "(unit 6)", std::strerror(ENOSPC), {.console_empty = false});

    const std::string bytes = read_file(folder / "results");
    EXPECT_EQ(bytes.find("oooo"), std::string::npos);
    const std::vector<std::string> records = split_records(bytes);
    ASSERT_EQ(records.size(), 52u);
    EXPECT_EQ(records[0], "Expansion space swept volume (cm^3)" + std::string(65, ' '));
    EXPECT_EQ(records[1], "        120.820000000");
    EXPECT_EQ(records[47], "          0.000000000");
    EXPECT_EQ(records[48], " ");
    EXPECT_EQ(records[49], " ");
    EXPECT_EQ(records[50], " ");
    EXPECT_TRUE(records[51].starts_with(" Crank angle(deg)")) << records[51];
    EXPECT_EQ(read_file(folder / "input"), deck);
}

// A complete run: "results" holds exactly the records of this run, whatever
// an older, longer file held, also with NaN in its fields.
TEST(FailurePaths, CompleteRunOverAnOlderLongerResultsKeepsOnlyItsRecords)
{
    temp_folder folder;
    write_file(folder / "input", quick_deck());
    write_file(folder / "results", std::string(3000000, 'o'));
    const program_run run = run_program(folder.path());

    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_error.find("Run-time error"), std::string::npos) << run.standard_error;
    EXPECT_EQ(run.standard_output, " Calculating results for an engine frequency (Hz) of  1.\r\n ...Done!\r\n");
    const std::string bytes = read_file(folder / "results");
    EXPECT_EQ(bytes.find("oooo"), std::string::npos);
    const std::vector<std::string> records = split_records(bytes);
    ASSERT_GT(records.size(), 48u + 4u + 361u);
    EXPECT_EQ(records[1], "        120.820000000");
    EXPECT_NE(bytes.find("NaN"), std::string::npos);
    // The last record is the speed table's row for 1 Hz.
    EXPECT_EQ(records.back().size(), 107u);
    EXPECT_TRUE(records.back().starts_with("            1.000")) << records.back();
}

// Child of the death test below: a unit with a record waiting in its
// buffer, then the new-handler as it is called when memory runs out.
void exhaust_memory(const std::filesystem::path& folder_path)
{
    const int dir = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY);
    static file_unit results;
    connect_unit(results, dir, 2, "results", unit_status::unknown, unit_use::reading_and_writing);
    write_record(results, "first", "test");
    write_record(results, "waiting in the buffer", "test");
    install_memory_exhaustion_handler();
    const std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) {
        handler();
    }
    std::exit(99);
}

TEST(FailurePathsDeathTest, MemoryExhaustionClosesUnitsAndEndsWithStatusOne)
{
    temp_folder folder;
    EXPECT_EXIT(exhaust_memory(folder.path()), ::testing::ExitedWithCode(1),
                "stirling-sim: run-time failure at [^\n]+\n"
                "No call trace is available\\.\n"
                "Operating system error: Cannot allocate memory\n"
                "Memory allocation failed\n$");
    EXPECT_EQ(read_file(folder / "results"), "first\r\nwaiting in the buffer\r\n");
}

TEST(FailurePaths, MemoryExhaustionOnASimulatingThreadIsHandedToTheRunThread)
{
    // Only the run's thread may close the units; any other thread gets
    // std::bad_alloc to pass the failure on.
    install_memory_exhaustion_handler();
    const std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    bool thrown = false;
    std::thread worker([&] {
        try {
            handler();
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
    });
    worker.join();
    EXPECT_TRUE(thrown);
    std::set_new_handler(nullptr);
}

}  // namespace
}  // namespace stirling
