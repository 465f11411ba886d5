// Numbered connections to the run's files ("input" is unit 1, "results"
// unit 2) and the byte streams behind them.
//
// Records are read up to LF (one CR before it dropped) and written with
// CR LF through a 16384-byte buffer. The first record written to a file cuts
// the file right behind it, so no tail of an older, longer file survives.
// Every refused operation throws `run_failure`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stirling {

enum class unit_status {
    old_file,  // "OLD": the file must exist
    unknown,   // "UNKNOWN": an existing file is used, a missing one created empty
};

enum class unit_access { read_only, read_write };

// What the program does with the file. A unit only read is opened for
// reading alone; a unit also written is opened read-write unless its
// permission bits grant no write permission at all.
enum class unit_use { reading, reading_and_writing };

inline constexpr std::size_t unit_buffer_bytes = 16384;
// Only the first field of an input record is ever looked at; the bytes of a
// longer record beyond this many are skipped, not stored.
inline constexpr std::size_t kept_record_bytes = 1024;
// A file name longer than this is treated as a file that does not exist.
inline constexpr std::size_t max_file_name_length = 259;

struct file_unit {
    int number = 0;
    std::string file_name;
    int fd = -1;
    unit_access access = unit_access::read_write;
    bool cut_done = false;      // the file was cut behind its first record
    bool end_of_input = false;  // the last record was taken, or nothing is left
    std::int64_t records_requested = 0;  // input records asked for, the one that failed included
    std::int64_t position = 0;  // bytes written to the file so far
    std::string output;         // records not yet written to the file
    std::vector<char> input;    // bytes read from the file, not yet taken
    std::size_t input_next = 0;
    std::size_t input_end = 0;

    file_unit() = default;
    file_unit(const file_unit&) = delete;
    file_unit& operator=(const file_unit&) = delete;
    ~file_unit();
};

// Connects `unit` to the file `name` in the directory `directory_fd`
// (AT_FDCWD for the working directory). A directory of that name, a missing
// file with `unit_status::old_file`, or any refusal of the operating system
// throws with the system's description of the error.
void connect_unit(file_unit& unit, int directory_fd, int number, std::string_view name, unit_status status,
                  unit_use use);

struct input_record {
    std::string text;     // the record without its LF and the CR before it
    bool at_end = false;  // nothing was left: no record could be taken
};

// Takes the next record of the unit. `statement` names the reading
// statement in a failure report.
input_record next_input_record(file_unit& unit, std::string_view statement);

// Appends one record and CR LF. A unit connected read-only refuses at once.
void write_record(file_unit& unit, std::string_view record, std::string_view statement);

// Writes out the buffer; a refused write throws.
void flush_unit(file_unit& unit, std::string_view statement);

// Makes the current position the end of the file. A refused write of the
// buffer throws; a file that cannot be cut (a device, a pipe) is left as is.
void cut_unit(file_unit& unit, std::string_view statement);

// Writes out the buffer and closes the file, keeping it. A refused write
// of the buffer throws.
void disconnect_unit(file_unit& unit, std::string_view statement);

// Failure path: flushes and closes the unit, ignoring every error.
void close_unit_ignoring_errors(file_unit& unit);

// Memory-exhaustion path: closes every connected unit, ignoring errors.
void close_all_connected_units();

// Writes `text` in one request to a standard stream (standard output is
// unit 6); a refused write throws.
void write_standard_stream(int fd, int unit_number, std::string_view text, std::string_view statement);

}  // namespace stirling
