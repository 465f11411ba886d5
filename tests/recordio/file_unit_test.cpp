// The writing side of file units: connecting, the cut behind the first
// record, the 16384-byte buffer, read-only units and refused writes.
#include "recordio/file_unit.hpp"

#include "recordio/run_failure.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stirling {
namespace {

using testing::read_file;
using testing::run_folder;
using testing::temp_folder;
using testing::write_file;

// Connects unit 2 to "results" in the given folder, creating the file when it is missing; the
// tests rely on this number and name when they check a failure's fields.
void connect_results(file_unit& unit, const run_folder& folder)
{
    connect_unit(unit, folder.fd(), 2, "results", unit_status::unknown, unit_use::reading_and_writing);
}

// Counts only bytes that have reached the file. Records still waiting in the unit's buffer are
// missing from it, which is how the tests see when a write-out happens.
std::uintmax_t size_on_disk(const std::filesystem::path& path)
{
    return std::filesystem::file_size(path);
}

// The failure a statement throws; fails the test when it throws none.
run_failure failure_of(const std::function<void()>& statement)
{
    // Only run_failure is caught; any other exception passes on to the test framework. The failure
    // is returned by value because the caught object does not outlive the handler.
    try {
        statement();
    } catch (const run_failure& failure) {
        return failure;
    }
    // ADD_FAILURE marks the test as failed without returning, which a function with a return value
    // needs.
    ADD_FAILURE() << "no run_failure was thrown";
    return {};
}

// A 100-byte record with its CR LF.
std::string record_of_98(int i)
{
    // The letter changes from record to record and repeats after 26, so i = 27 gives "b" again. A
    // lost or repeated record therefore shows in a comparison of contents.
    return std::string(98, static_cast<char>('a' + i % 26));
}

TEST(FileUnitConnect, ChangesNothingInAnExistingFile)
{
    run_folder folder;
    write_file(folder / "results", "older content\nwithout CR\n");
    {
        file_unit results;
        connect_results(results, folder);
        EXPECT_EQ(results.access, unit_access::read_write);
        // Disconnecting a unit that has written nothing must not cut the file at position zero;
        // the cut belongs to the first record.
        disconnect_unit(results, "test");
    }
    EXPECT_EQ(read_file(folder / "results"), "older content\nwithout CR\n");
}

TEST(FileUnitConnect, UnknownCreatesAMissingFileEmpty)
{
    run_folder folder;
    {
        file_unit results;
        // Trailing blanks are not part of the name.
        connect_unit(results, folder.fd(), 2, "results   ", unit_status::unknown, unit_use::reading_and_writing);
        EXPECT_EQ(results.file_name, "results");
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(folder / "results"));
    EXPECT_EQ(size_on_disk(folder / "results"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "results   "));
}

TEST(FileUnitConnect, RefusalsReportTheSystemsDescription)
{
    run_folder folder;
    std::filesystem::create_directory(folder / "input");
    std::filesystem::create_directory(folder / "results");
    // One unit serves all the refused connects in turn, and the last check expects it to hold no
    // descriptor afterwards.
    file_unit unit;

    const run_failure missing = failure_of(
        [&] { connect_unit(unit, folder.fd(), 1, "absent", unit_status::old_file, unit_use::reading); });
    EXPECT_EQ(missing.site, failure_site::connecting);
    EXPECT_EQ(missing.file_name, "absent");
    EXPECT_EQ(missing.reason, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(folder / "absent"));

    const run_failure input_dir = failure_of(
        [&] { connect_unit(unit, folder.fd(), 1, "input", unit_status::old_file, unit_use::reading); });
    EXPECT_EQ(input_dir.site, failure_site::connecting);
    EXPECT_EQ(input_dir.file_name, "input");
    EXPECT_EQ(input_dir.reason, "Is a directory");

    const run_failure results_dir = failure_of([&] { connect_results(unit, folder); });
    EXPECT_EQ(results_dir.site, failure_site::connecting);
    EXPECT_EQ(results_dir.file_name, "results");
    EXPECT_EQ(results_dir.reason, "Is a directory");

    // A directory without write permission bits is no read-only file.
    std::filesystem::permissions(folder / "results", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    // Judged by its permission bits alone the directory would now pass for a read-only file, and a
    // directory can be opened for reading, so the refusal has to come from the file type.
    EXPECT_EQ(failure_of([&] { connect_results(unit, folder); }).reason, "Is a directory");
    EXPECT_EQ(unit.fd, -1);
}

TEST(FileUnitConnect, AccessFollowsThePermissionBitsNotTheCaller)
{
    // Modes such as 0000 and 0200 can be opened for reading by root only, whatever access the unit
    // then reports.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "opening files without owner permissions needs root";
    }
    struct mode_case {
        mode_t mode;
        unit_access access;
    };
    // A write bit for owner, group or others is enough for read_write, as 0020 and 0002 show. With
    // none of the three the unit is read_only, even for root, who could write to the file
    // regardless.
    const mode_case cases[] = {
        {0644, unit_access::read_write}, {0200, unit_access::read_write}, {0020, unit_access::read_write},
        {0002, unit_access::read_write}, {0444, unit_access::read_only},  {0400, unit_access::read_only},
        {0555, unit_access::read_only},  {0000, unit_access::read_only},
    };
    for (const mode_case& c : cases) {
        // The trace shows the mode in decimal, so 0644 appears as 420.
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        run_folder folder;
        write_file(folder / "results", "old\r\n");
        ASSERT_EQ(::chmod((folder / "results").c_str(), c.mode), 0);
        file_unit results;
        connect_results(results, folder);
        EXPECT_EQ(results.access, c.access);
        // The system is asked how the descriptor was really opened; the mask removes the other
        // status flags, which would spoil the comparison.
        const int open_mode = ::fcntl(results.fd, F_GETFL) & O_ACCMODE;
        EXPECT_EQ(open_mode, c.access == unit_access::read_only ? O_RDONLY : O_RDWR);
    }
}

TEST(FileUnitConnect, InputIsOpenedForReadingOnly)
{
    run_folder folder;
    write_file(folder / "input", "deck\n");
    file_unit input;
    connect_unit(input, folder.fd(), 1, "input", unit_status::old_file, unit_use::reading);
    EXPECT_EQ(input.access, unit_access::read_only);
    EXPECT_EQ(::fcntl(input.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(FileUnitWriting, FirstRecordCutsAnOlderFileRightBehindIt)
{
    run_folder folder;
    // Longer than both the new record and the 16384-byte buffer, so anything left of it behind the
    // new data would be noticed.
    const std::string older(50000, 'x');
    write_file(folder / "results", older);
    file_unit results;
    connect_results(results, folder);
    EXPECT_EQ(read_file(folder / "results"), older);

    write_record(results, "first", "test");
    // The older tail is gone at once, not only when the run ends.
    EXPECT_EQ(read_file(folder / "results"), "first\r\n");

    // From the second record on, the bytes wait in the buffer and the file does not change until
    // the disconnect. An empty record still takes its CR LF, and blanks around the text are kept.
    write_record(results, "", "test");
    write_record(results, " second ", "test");
    EXPECT_EQ(read_file(folder / "results"), "first\r\n");
    disconnect_unit(results, "test");
    EXPECT_EQ(read_file(folder / "results"), "first\r\n\r\n second \r\n");
}

TEST(FileUnitWriting, BufferIsWrittenWhenTheNextRecordDoesNotFit)
{
    run_folder folder;
    const auto path = folder / "results";
    file_unit results;
    connect_results(results, folder);
    std::string expected;
    // Keeps the expected contents in step with the records, so the full comparisons at the end
    // also check their order.
    const auto write = [&](const std::string& record) {
        write_record(results, record, "test");
        expected += record + "\r\n";
    };

    // The first record goes out at once, 98 characters and CR LF, and leaves the buffer empty for
    // the count that follows.
    write(record_of_98(0));
    ASSERT_EQ(size_on_disk(path), 100u);
    // 163 more records fill 16300 of the 16384 bytes.
    for (int i = 1; i <= 163; ++i) {
        write(record_of_98(i));
    }
    EXPECT_EQ(size_on_disk(path), 100u);
    // Only 84 bytes of the buffer are free and this record needs 100. The waiting 16300 bytes go
    // out, making 100 + 16300 = 16400, and the record itself stays behind in the buffer.
    write(record_of_98(164));
    EXPECT_EQ(size_on_disk(path), 16400u);

    // A record longer than the buffer goes out whole, after what was waiting.
    write(std::string(20000, 'L'));
    EXPECT_EQ(size_on_disk(path), 16400u + 100u + 20002u);
    write("tail");
    EXPECT_EQ(size_on_disk(path), 16400u + 100u + 20002u);

    cut_unit(results, "test");
    EXPECT_EQ(read_file(path), expected);
    disconnect_unit(results, "test");
    EXPECT_EQ(read_file(path), expected);
}

TEST(FileUnitWriting, CutMakesTheCurrentPositionTheEnd)
{
    run_folder folder;
    const auto path = folder / "results";
    file_unit results;
    connect_results(results, folder);
    write_record(results, "A", "test");
    write_record(results, "B", "test");

    // Another process extends the shared file beyond what the unit wrote.
    const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "zzzzzzzzzz", 10), 10);
    ::close(other);

    // So far only "A" has reached the file, and the foreign bytes lie right behind it. The cut
    // writes the waiting "B" at the unit's own position, over the first three of them, and drops
    // the other seven.
    cut_unit(results, "test");
    EXPECT_EQ(read_file(path), "A\r\nB\r\n");
    // A cut leaves the unit connected, and writing goes on from the new end.
    write_record(results, "C", "test");
    disconnect_unit(results, "test");
    EXPECT_EQ(read_file(path), "A\r\nB\r\nC\r\n");
}

TEST(FileUnitWriting, ReadOnlyUnitRefusesBeforeAnyByte)
{
    run_folder folder;
    const auto path = folder / "results";
    const std::string older = "older, longer content\r\n" + std::string(30000, 'o');
    write_file(path, older);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    {
        file_unit results;
        connect_results(results, folder);
        const run_failure failure = failure_of([&] { write_record(results, "first", "echo statement"); });
        EXPECT_EQ(failure.reason, "Cannot write to file opened for READ");
        EXPECT_EQ(failure.site, failure_site::file_unit);
        EXPECT_EQ(failure.unit_number, 2);
        EXPECT_EQ(failure.file_name, "results");
        EXPECT_EQ(failure.statement, "echo statement");
        // The refused record must not remain in the buffer, or a later flush would try to write
        // it.
        EXPECT_TRUE(results.output.empty());
        // The failure path flushes and closes the unit: still nothing written.
        close_unit_ignoring_errors(results);
    }
    EXPECT_EQ(read_file(path), older);
}

TEST(FileUnitWriting, FullDeviceRefusesTheFirstRecord)
{
    run_folder folder;
    // /dev/full can be opened for writing like a file, but every write to it fails with ENOSPC.
    std::filesystem::create_symlink("/dev/full", folder / "results");
    file_unit results;
    connect_results(results, folder);
    EXPECT_EQ(results.access, unit_access::read_write);
    const run_failure failure = failure_of([&] { write_record(results, "first", "echo statement"); });
    EXPECT_EQ(failure.reason, std::strerror(ENOSPC));
    EXPECT_EQ(failure.site, failure_site::file_unit);
    EXPECT_EQ(failure.unit_number, 2);
    EXPECT_EQ(failure.file_name, "results");
    close_unit_ignoring_errors(results);
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "results"));
}

// The unit's file is swapped for the full device after its first record,
// so that only the final write-out of the buffer is refused.
class FileUnitFinalFlush : public ::testing::Test {
protected:
    // The order matters: the first record must reach the real file and the second must be waiting
    // before the descriptor is replaced.
    void SetUp() override
    {
        connect_results(results_, folder_);
        write_record(results_, "first", "test");
        write_record(results_, "waiting in the buffer", "test");
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        // The unit's descriptor number now refers to the full device without the unit noticing.
        // The real file keeps just the first record.
        ASSERT_GE(::dup2(full, results_.fd), 0);
        ::close(full);
    }

    // Declared before the unit, so it is destroyed after it and the folder outlives the open file.
    run_folder folder_;
    file_unit results_;
};

TEST_F(FileUnitFinalFlush, CutReportsTheRefusedWrite)
{
    const run_failure failure = failure_of([&] { cut_unit(results_, "end statement"); });
    EXPECT_EQ(failure.reason, std::strerror(ENOSPC));
    EXPECT_EQ(failure.statement, "end statement");
    EXPECT_EQ(failure.unit_number, 2);
    EXPECT_EQ(read_file(folder_ / "results"), "first\r\n");
}

TEST_F(FileUnitFinalFlush, DisconnectReportsTheRefusedWrite)
{
    const run_failure failure = failure_of([&] { disconnect_unit(results_, "end statement"); });
    EXPECT_EQ(failure.reason, std::strerror(ENOSPC));
    EXPECT_EQ(read_file(folder_ / "results"), "first\r\n");
}

// Runs in a child process: lowers the file size limit so that a write-out
// of the buffer stops part-way, lifts it again and lets the failure path
// flush the unit. Returns 0 when the file holds exactly the records written
// before the failing statement.
int partly_refused_write_out(const std::filesystem::path& folder_path)
{
    // Exceeding the file size limit raises this signal, which ends the process by default. When it
    // is ignored, the write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const int dir = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY);
    file_unit results;
    connect_unit(results, dir, 2, "results", unit_status::unknown, unit_use::reading_and_writing);
    std::string expected;
    write_record(results, "first", "test");
    expected += "first\r\n";

    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit lowered = original;
    // Only the soft limit is lowered, so the process may raise it again later. After the 7 bytes
    // of "first" and its CR LF, 993 more fit, which ends the next write-out in the middle of a
    // record.
    lowered.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    std::string reason;
    try {
        for (int i = 0; i < 400; ++i) {
            write_record(results, record_of_98(i), "test");
            // Skipped when the write throws, so the record that met the refusal is not expected in
            // the file.
            expected += record_of_98(i) + "\r\n";
        }
    } catch (const run_failure& failure) {
        reason = failure.reason;
    }
    ::setrlimit(RLIMIT_FSIZE, &original);
    // With the limit lifted, this has to continue behind the 993 bytes already accepted. Starting
    // the buffer over would put them in the file twice, and the comparison below would fail.
    close_unit_ignoring_errors(results);

    const std::string bytes = read_file(folder_path / "results");
    if (reason != std::strerror(EFBIG)) {
        std::fprintf(stderr, "reason: \"%s\"\n", reason.c_str());
        return 1;
    }
    if (bytes != expected) {
        std::fprintf(stderr, "file holds %zu bytes, expected %zu\n", bytes.size(), expected.size());
        return 1;
    }
    return 0;
}

TEST(FileUnitWritingDeathTest, PartlyRefusedWriteOutIsNotRepeated)
{
    temp_folder folder;
    // The statement runs in a child process, so the lowered limit and the ignored signal cannot
    // affect other tests. std::exit does not destroy local objects, so the child leaves the folder
    // to the parent.
    EXPECT_EXIT(std::exit(partly_refused_write_out(folder.path())), ::testing::ExitedWithCode(0), "");
}

TEST(FileUnitWriting, FailurePathWritesOutTheBuffer)
{
    run_folder folder;
    {
        file_unit results;
        connect_results(results, folder);
        write_record(results, "first", "test");
        write_record(results, "second", "test");
        // Unlike disconnect_unit it reports no error, but the waiting record must still reach the
        // file before the descriptor is closed.
        close_unit_ignoring_errors(results);
        EXPECT_EQ(results.fd, -1);
    }
    EXPECT_EQ(read_file(folder / "results"), "first\r\nsecond\r\n");
}

}  // namespace
}  // namespace stirling
