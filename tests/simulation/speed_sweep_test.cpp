// Whole runs of the engine model through the program's entry, in process:
// the blocks of "results", the console lines and the notices of a sweep.
#include "driver/run_driver.hpp"
#include "engine/engine_constants.hpp"
#include "recordio/field_editors.hpp"
#include "report/results_records.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace stirling {
namespace {

using testing::read_file;
using testing::run_folder;
using testing::split_records;
using testing::write_file;

struct model_run {
    int status = -1;
    std::string results;
    std::string console;
    std::string errors;
};

// Runs the whole program on the deck text in a folder of its own: the deck becomes the file
// "input", the run gets the folder and two open files as descriptors, and the three texts are read
// back by name afterwards. A test that wants to hit one of the two limits passes a lower one.
model_run run_deck(const std::string& deck, int threads, std::int32_t max_speed = 500, std::int32_t max_cycles = 500)
{
    const run_folder folder;
    write_file(folder / "input", deck);
    const int console = ::open((folder / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors = ::open((folder / "errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    run_options options;
    options.directory_fd = folder.fd();
    options.console_fd = console;
    options.error_fd = errors;
    options.thread_count = threads;
    options.max_speed = max_speed;
    options.max_cycles = max_cycles;
    model_run run;
    run.status = run_stirling(options);
    ::close(console);
    ::close(errors);
    run.results = read_file(folder / "results");
    run.console = read_file(folder / "console");
    run.errors = read_file(folder / "errors");
    return run;
}

std::string fixture_deck(const std::string& name)
{
    return read_file(testing::fixture_path("fixtures/decks/" + name));
}

std::string progress_line(int speed)
{
    return " Calculating results for an engine frequency (Hz) of  " + std::to_string(speed) + ".\r\n";
}

std::string progress_lines(int speeds)
{
    std::string lines;
    for (int speed = 1; speed <= speeds; ++speed) {
        lines += progress_line(speed);
    }
    return lines + " ...Done!\r\n";
}

// In the order of the records: label k is looked for k records after the two blank ones that
// follow a speed's rows, so an entry moved here fails the layout check.
const std::vector<std::string> summary_labels = {
    "Engine speed (Hz) = ",
    "Output power (W) = ",
    "Heat into heater (W) = ",
    "Heat to regenerator (W) = ",
    "Heat removal from cooler (W) = ",
    "Approximate Pumping loss (W) = ",
    "Thermal efficiency (%) = ",
    "The average engine pressure (Pa) = ",
};

// Checks the layout of every record of a complete run of `speeds` speeds
// and returns the value of each speed's "Output power (W) = " record.
std::vector<double> check_layout(const std::vector<std::string>& records, int speeds)
{
    std::vector<double> powers;
    // The 391 records of a speed are 4 of heading, 361 crank angle rows and 26 of summary. Around
    // them stand 48 of echoed input, 12 after the last speed, and a table of 3 heading records and
    // a row per speed. Three speeds give 48 + 1173 + 12 + 3 + 3 = 1239.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(48 + 391 * speeds + 12 + 3 + speeds));
    // The expectation above does not stop the function, and with a wrong count the fixed offsets
    // below could index past the end. The empty vector makes the callers' check of its size fail.
    if (records.size() != static_cast<std::size_t>(48 + 391 * speeds + 12 + 3 + speeds)) {
        return powers;
    }
    for (std::size_t i = 0; i < 48; i += 2) {
        EXPECT_EQ(records[i].size(), 100u) << "echo label " << i + 1;
        EXPECT_TRUE(records[i + 1].size() == 21 || records[i + 1].size() == 18) << "echo value " << i + 2;
    }
    // r moves on by the length of each section, so one record more or less in a section shifts all
    // the checks after it.
    std::size_t r = 48;
    for (int speed = 1; speed <= speeds; ++speed) {
        EXPECT_EQ(records[r], " ");
        EXPECT_EQ(records[r + 1], " ");
        EXPECT_EQ(records[r + 2], " ");
        EXPECT_EQ(records[r + 3], " " + std::string(crank_angle_header));
        EXPECT_EQ(records[r + 3].size(), 407u);
        r += 4;
        for (int row = 0; row <= 360; ++row, ++r) {
            EXPECT_EQ(records[r].size(), 407u) << "speed " << speed << " row " << row;
            EXPECT_EQ(records[r].find('*'), std::string::npos) << records[r];
        }
        // Start row: heat columns and net work are zero.
        const std::string& start = records[r - 361];
        // The row loop left r one past the last row, so r - 361 is row 0 and r - 1 is row 360. The
        // second field checked here ends the record: 390 + 17 = 407.
        EXPECT_EQ(start.substr(278, 19), "            0.00000");
        EXPECT_EQ(start.substr(390, 17), "          0.00000");
        const double last_angle = std::stod(records[r - 1].substr(1, 16));
        EXPECT_GE(last_angle, 360.0);
        // The last row comes from the first step that reaches 360 degrees, so it overshoots by
        // less than one step of 1e-6 s: at 3 Hz that is 3 * 360 * 1e-6 = 0.00108 degrees. The
        // further 0.001 leaves room for the rounding of the printed angle.
        EXPECT_LE(last_angle, 360.0 + speed * 360 * 1e-6 + 0.001);

        EXPECT_EQ(records[r], " ");
        EXPECT_EQ(records[r + 1], " ");
        for (std::size_t k = 0; k < summary_labels.size(); ++k) {
            const std::string& record = records[r + 2 + k];
            EXPECT_EQ(record.substr(0, 1 + summary_labels[k].size()), " " + summary_labels[k]);
            EXPECT_EQ(record.size(), 1 + summary_labels[k].size() + 20);
        }
        EXPECT_EQ(records[r + 2], " Engine speed (Hz) = " + edit_fixed(speed, 20, 10));
        // The label and its leading blank take 20 characters, so the number's field starts at
        // offset 20; stod skips the blanks in it.
        powers.push_back(std::stod(records[r + 3].substr(20)));
        EXPECT_EQ(records[r + 15], "Assuming there is no pressurized buffer space:");
        EXPECT_EQ(records[r + 20],
                  " Note that the net work per cycle is the same with or without a pressurized buffer space");
        EXPECT_EQ(records[r + 21], " Note that Vmax = maximum engine volume, and Vmin = minimum engine volume");
        EXPECT_EQ(records[r + 24].size(), 111u);
        EXPECT_EQ(records[r + 24].substr(0, 10), "    ***** ");
        EXPECT_EQ(records[r + 25], " ");
        r += 26;
    }
    EXPECT_EQ(records[r + 2].substr(0, 35), " The maximum engine volume (m^3) = ");
    EXPECT_EQ(records[r + 9].size(), 1 + 108 + 20u);
    EXPECT_EQ(records[r + 10], " ");
    EXPECT_EQ(records[r + 11], " ");
    r += 12;
    EXPECT_EQ(records[r], " ");
    EXPECT_EQ(records[r + 1], " ");
    EXPECT_EQ(records[r + 2], " " + std::string(speed_table_header));
    r += 3;
    for (int speed = 1; speed <= speeds; ++speed, ++r) {
        EXPECT_EQ(records[r].size(), 107u);
        EXPECT_EQ(records[r].substr(1, 16), edit_fixed(speed, 16, 3));
        // Torque is the power over 6.28318 in single precision times the speed.
        const double power = std::stod(records[r].substr(22, 11));
        const double torque = std::stod(records[r].substr(64, 11));
        // Both numbers are read back from rounded text, hence the tolerance. A power of 60 W at 3
        // Hz gives 60 / 18.84954 = 3.183.
        EXPECT_NEAR(torque, power / (speed * torque_two_pi), 1e-3);
        EXPECT_NEAR(power, powers[static_cast<std::size_t>(speed - 1)], 1e-3);
    }
    return powers;
}

TEST(SpeedSweep, FirstSpeedWithoutPositiveWorkEndsTheSweep)
{
    // Long, narrow tubes: hardly any gas moves, the first cycle repeats
    // itself and its net work is negative.
    const model_run run = run_deck(fixture_deck("narrow-tube-air.deck"), 1);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.console, progress_lines(1));
    const std::vector<std::string> records = split_records(run.results);
    EXPECT_EQ(records.size(), 455u);
    const std::vector<double> powers = check_layout(records, 1);
    ASSERT_EQ(powers.size(), 1u);
    EXPECT_LE(powers[0], 0.0);
}

TEST(SpeedSweep, CompleteRunIsTheSameBytesForAnyThreadCount)
{
    const std::string deck = fixture_deck("three-speed-air.deck");
    const model_run one = run_deck(deck, 1);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.errors, "");
    EXPECT_EQ(one.console, progress_lines(3));
    const std::vector<double> powers = check_layout(split_records(one.results), 3);
    ASSERT_EQ(powers.size(), 3u);
    // Positive, positive, not positive: the third speed ends the sweep, so whatever more threads
    // may compute beyond it must leave no trace in the output.
    EXPECT_GT(powers[0], 0.0);
    EXPECT_GT(powers[1], 0.0);
    EXPECT_LE(powers[2], 0.0);

    // Any number of threads, up to INT_MAX: the sweep uses those that can help.
    for (const int threads : {2, 4, std::numeric_limits<int>::max()}) {
        const model_run many = run_deck(deck, threads);
        EXPECT_EQ(many.status, 0) << threads;
        // The strings are compared outside the macro, so a mismatch prints the thread count and
        // not two whole result files.
        EXPECT_TRUE(many.results == one.results) << threads << " threads";
        EXPECT_EQ(many.console, one.console) << threads;
        EXPECT_EQ(many.errors, one.errors) << threads;
    }
}

TEST(SpeedSweep, UnsettledSpeedsAndTheSpeedLimitAreReportedAndTheRunGoesOn)
{
    // Allow two cycles per speed and two speeds: every speed of this deck
    // needs more cycles to settle, and its power is still positive at 2 Hz.
    const std::string deck = fixture_deck("three-speed-air.deck");
    for (const int threads : {1, 3}) {
        // The arguments after the thread count are the speed limit and the cycle limit. Three
        // threads are more than the two speeds allowed.
        const model_run run = run_deck(deck, threads, 2, 2);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.console, progress_lines(2));
        // The notices come in the order of the speeds, the one about the speed limit last,
        // whichever thread count is used.
        EXPECT_EQ(run.errors,
                  "stirling-sim: at an engine frequency (Hz) of 1. the cycle did not settle within 2 cycles; "
                  "the next cycle is reported as it is\n"
                  "stirling-sim: at an engine frequency (Hz) of 2. the cycle did not settle within 2 cycles; "
                  "the next cycle is reported as it is\n"
                  "stirling-sim: the power is still positive at 2. Hz; the sweep stops after this speed\n");
        const std::vector<double> powers = check_layout(split_records(run.results), 2);
        ASSERT_EQ(powers.size(), 2u);
        EXPECT_GT(powers[1], 0.0);
    }
}

TEST(SpeedSweep, NaNFlowsIntoTheReportAndTheRunEndsNormally)
{
    // Equal heater and cooler temperatures with no regenerator temperature
    // drop: the regenerator temperature is 0/ln 1, NaN, and so is
    // everything that depends on it.
    std::vector<std::string> lines;
    std::string deck = fixture_deck("three-speed-air.deck");
    std::string edited;
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < deck.size()) {
        // The last line must end in a newline too: start then becomes the size of the deck, which
        // ends the loop.
        const std::size_t end = deck.find('\n', start);
        std::string line = deck.substr(start, end - start);
        ++line_number;
        // Lines are counted from 1 and the numbers are tied to this fixture's layout: a line added
        // above them in the deck would move the edits to other values.
        if (line_number == 30) {
            line = "300.0";  // heater temperature
        } else if (line_number == 44 || line_number == 46) {
            line = "0.0";  // regenerator end-temperature fractions
        }
        edited += line + "\n";
        start = end + 1;
    }
    const model_run run = run_deck(edited, 2);
    EXPECT_EQ(run.status, 0);
    // A NaN power is not greater than zero, so the sweep ends after the first speed and gives no
    // notice about the speed limit.
    EXPECT_EQ(run.console, progress_lines(1));
    EXPECT_EQ(run.errors,
              "stirling-sim: at an engine frequency (Hz) of 1. the cycle did not settle (its settling measure was "
              "NaN at the end of cycle 1); the next cycle is reported as it is\n");
    const std::vector<std::string> records = split_records(run.results);
    ASSERT_EQ(records.size(), 455u);
    // After 48 echo records, 4 of heading and 361 rows come two blank records and the speed, then
    // the power. The NaN stands at the right of its 20 characters: 17 blanks and 3 letters.
    EXPECT_EQ(records[48 + 4 + 361 + 3], " Output power (W) = " + std::string(17, ' ') + "NaN");
    EXPECT_NE(records[48 + 4 + 10].find("NaN"), std::string::npos);
}

}  // namespace
}  // namespace stirling
