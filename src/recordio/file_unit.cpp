#include "recordio/file_unit.hpp"

#include "recordio/run_failure.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stirling {

namespace {

// The units the memory-exhaustion path must close.
std::array<file_unit*, 4> connected_units{};

void register_unit(file_unit* unit)
{
    for (file_unit*& slot : connected_units) {
        if (slot == nullptr) {
            slot = unit;
            return;
        }
    }
}

void unregister_unit(const file_unit* unit)
{
    for (file_unit*& slot : connected_units) {
        if (slot == unit) {
            slot = nullptr;
        }
    }
}

// A refused statement on a unit: the system's words for `error_number`.
[[noreturn]] void fail_on_unit(const file_unit& unit, std::string_view statement, int error_number)
{
    throw run_failure{std::string(statement), failure_site::file_unit, unit.number, unit.file_name,
                      std::strerror(error_number), error_number};
}

[[noreturn]] void fail_connecting(std::string_view name, int error_number)
{
    throw run_failure{"connect_unit", failure_site::connecting, 0, std::string(name),
                      std::strerror(error_number), error_number};
}

struct write_outcome {
    std::size_t written = 0;  // bytes that reached the file
    int error = 0;            // errno of the refusal, 0 when all were written
};

// Writes every byte, or as many as the system takes before it refuses.
write_outcome write_all(int fd, std::string_view bytes)
{
    write_outcome outcome;
    while (outcome.written < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            outcome.error = errno;
            break;
        }
        outcome.written += static_cast<std::size_t>(written);
    }
    return outcome;
}

// Writes out the buffer; returns the errno of a refusal, 0 on success.
// Bytes that reached the file leave the buffer even when the rest was
// refused, so that a later write-out (the failure path) does not repeat them.
int write_out_buffer(file_unit& unit)
{
    if (unit.output.empty() || unit.fd < 0) {
        return 0;
    }
    const write_outcome outcome = write_all(unit.fd, unit.output);
    unit.position += static_cast<std::int64_t>(outcome.written);
    unit.output.erase(0, outcome.written);
    return outcome.error;
}

void close_unit(file_unit& unit)
{
    if (unit.fd >= 0) {
        ::close(unit.fd);
        unit.fd = -1;
    }
    unregister_unit(&unit);
}

// Refills the input buffer; false at the end of the file.
bool fill_input(file_unit& unit, std::string_view statement)
{
    if (unit.input.size() < unit_buffer_bytes) {
        unit.input.resize(unit_buffer_bytes);
    }
    for (;;) {
        const ssize_t got = ::read(unit.fd, unit.input.data(), unit.input.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_on_unit(unit, statement, errno);
        }
        unit.input_next = 0;
        unit.input_end = static_cast<std::size_t>(got);
        return got > 0;
    }
}

}  // namespace

file_unit::~file_unit()
{
    close_unit(*this);
}

void connect_unit(file_unit& unit, int directory_fd, int number, std::string_view name, unit_status status,
                  unit_use use)
{
    // Trailing blanks are not part of a file name.
    const std::size_t last = name.find_last_not_of(' ');
    name = last == std::string_view::npos ? std::string_view{} : name.substr(0, last + 1);
    if (name.size() > max_file_name_length || name.empty()) {
        fail_connecting(name, ENOENT);
    }
    const std::string path(name);

    // The access is chosen once, here, from the permission bits, so that the
    // run behaves the same whoever runs it.
    unit_access access = unit_access::read_write;
    struct stat info {};
    const bool exists = ::fstatat(directory_fd, path.c_str(), &info, 0) == 0;
    if (use == unit_use::reading || (exists && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
        access = unit_access::read_only;
    }

    int flags = (access == unit_access::read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (status == unit_status::unknown) {
        flags |= O_CREAT;
    }
    const int fd = ::openat(directory_fd, path.c_str(), flags, 0666);
    if (fd < 0) {
        fail_connecting(name, errno);
    }
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        fail_connecting(name, EISDIR);
    }

    close_unit(unit);
    unit.number = number;
    unit.file_name = path;
    unit.fd = fd;
    unit.access = access;
    unit.cut_done = false;
    unit.end_of_input = false;
    unit.position = 0;
    unit.output.clear();
    unit.output.reserve(unit_buffer_bytes);
    unit.input.clear();
    unit.input_next = 0;
    unit.input_end = 0;
    register_unit(&unit);
}

input_record next_input_record(file_unit& unit, std::string_view statement)
{
    input_record record;
    ++unit.records_requested;
    if (unit.end_of_input) {
        record.at_end = true;
        return record;
    }
    bool any_byte = false;
    for (;;) {
        if (unit.input_next == unit.input_end && !fill_input(unit, statement)) {
            // The stream ended before an LF: what was read is the last record.
            unit.end_of_input = true;
            record.at_end = !any_byte;
            if (record.text.size() > kept_record_bytes) {
                record.text.resize(kept_record_bytes);
            }
            return record;
        }
        const char* begin = unit.input.data() + unit.input_next;
        const char* end = unit.input.data() + unit.input_end;
        const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
        const char* stop = lf != nullptr ? lf : end;
        any_byte = any_byte || stop != begin;
        const std::size_t room = kept_record_bytes + 1 - std::min(record.text.size(), kept_record_bytes + 1);
        record.text.append(begin, std::min(static_cast<std::size_t>(stop - begin), room));
        unit.input_next = static_cast<std::size_t>(stop - unit.input.data());
        if (lf != nullptr) {
            ++unit.input_next;
            // One CR directly before the LF belongs to the record end. The
            // kept bytes hold one more than needed, so a CR cut off here
            // never reaches a field.
            if (!record.text.empty() && record.text.back() == '\r' && record.text.size() <= kept_record_bytes) {
                record.text.pop_back();
            }
            if (record.text.size() > kept_record_bytes) {
                record.text.resize(kept_record_bytes);
            }
            return record;
        }
    }
}

void write_record(file_unit& unit, std::string_view record, std::string_view statement)
{
    if (unit.access == unit_access::read_only) {
        throw run_failure{std::string(statement), failure_site::file_unit, unit.number, unit.file_name,
                          std::string(read_only_write_reason), EACCES};
    }
    const std::size_t needed = record.size() + 2;
    if (!unit.output.empty() && unit.output.size() + needed > unit_buffer_bytes) {
        flush_unit(unit, statement);
    }
    unit.output += record;
    unit.output += "\r\n";
    if (unit.output.size() >= unit_buffer_bytes) {
        flush_unit(unit, statement);
    }
    if (!unit.cut_done) {
        // Whatever an older, longer file held beyond the first record is gone
        // from now on, not only at the end of the run. The cut is made also
        // when the system took only part of the record, so that no old tail
        // is left behind what the failure path writes out later.
        const int error = write_out_buffer(unit);
        unit.cut_done = true;
        static_cast<void>(::ftruncate(unit.fd, unit.position));
        if (error != 0) {
            fail_on_unit(unit, statement, error);
        }
    }
}

void flush_unit(file_unit& unit, std::string_view statement)
{
    const int error = write_out_buffer(unit);
    if (error != 0) {
        fail_on_unit(unit, statement, error);
    }
}

void cut_unit(file_unit& unit, std::string_view statement)
{
    flush_unit(unit, statement);
    if (unit.fd >= 0 && unit.access == unit_access::read_write) {
        static_cast<void>(::ftruncate(unit.fd, unit.position));
    }
}

void disconnect_unit(file_unit& unit, std::string_view statement)
{
    flush_unit(unit, statement);
    close_unit(unit);
}

void close_unit_ignoring_errors(file_unit& unit)
{
    static_cast<void>(write_out_buffer(unit));
    close_unit(unit);
}

void close_all_connected_units()
{
    for (file_unit* unit : connected_units) {
        if (unit != nullptr) {
            close_unit_ignoring_errors(*unit);
        }
    }
}

void write_standard_stream(int fd, int unit_number, std::string_view text, std::string_view statement)
{
    const int error = write_all(fd, text).error;
    if (error != 0) {
        throw run_failure{std::string(statement), failure_site::standard_stream, unit_number, "",
                          std::strerror(error), error};
    }
}

}  // namespace stirling
