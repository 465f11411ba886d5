// libFuzzer target for the engine deck. Arbitrary bytes become the file
// "input"; the deck is read, echoed into "results", converted to SI units and
// turned into engine constants, as a run does before its first speed.
//
// Besides the sanitizers, every input is checked against a small model of the
// record and field rules kept here, written independently of the reader: the
// reader must agree with it on success or failure, on the reason of a
// failure, on every label and value, and on every byte of the echo. Any
// disagreement prints what differs and aborts.
//
// Both files live in memory (memfd) and are connected through their
// /proc/self/fd names, so nothing is left on disk between or after runs.

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "recordio/file_unit.hpp"
#include "recordio/run_failure.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace stirling;

// A deck is 24 pairs of records, a label and then its value, so pair k (0-based) occupies records
// 2k+1 and 2k+2, 48 in total. The arrays below and the name table are indexed by the same k.
constexpr std::size_t pair_count = 24;
constexpr std::size_t label_width = 100;
constexpr std::size_t real_width = 21;
// Decimal places assumed for a field without a point: "123" is read as 123e-9, while "123." is
// 123. The echo prints the same number of places.
constexpr long real_decimals = 9;
constexpr std::size_t count_width = 18;

// Pairs 13 and 14 (0-based 12 and 13) hold the tube counts.
bool is_count_pair(std::size_t k)
{
    return k == 12 || k == 13;
}

// Every disagreement ends here. The abort is what libFuzzer records as a crash together with the
// input, and noreturn lets callers go on without a fallback value. The format attribute has the
// compiler check the arguments against the format string.
[[noreturn]] __attribute__((format(printf, 1, 2))) void finding(const char* format, ...)
{
    std::fputs("deck_fuzzer: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

// Makes arbitrary bytes readable in a report. The backslash is escaped too, so a literal "\x0a" in
// the deck cannot be mistaken for an escaped line feed.
std::string printable(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        // Without the cast a byte such as 0xff would be negative where char is signed, and would
        // print as ffffffff instead of ff.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// The model of the deck file.

// Records of a byte stream: LF ends a record, one CR directly before it is
// dropped, a last record may lack its LF. Nothing left means no record.
class record_model {
public:
    explicit record_model(std::string_view bytes) : bytes_(bytes) {}

    // Returned views point into the bytes given to the constructor, which must outlive them. An
    // empty line is an empty record, not the end: "a\n\n" gives "a", then "", then nothing.
    std::optional<std::string_view> next()
    {
        if (next_ >= bytes_.size()) {
            return std::nullopt;
        }
        const std::size_t lf = bytes_.find('\n', next_);
        if (lf == std::string_view::npos) {
            const std::string_view record = bytes_.substr(next_);
            next_ = bytes_.size();
            // A CR at the very end stays part of the record here, because it is dropped only in
            // front of an LF.
            return record;
        }
        std::string_view record = bytes_.substr(next_, lf - next_);
        if (!record.empty() && record.back() == '\r') {
            record.remove_suffix(1);
        }
        next_ = lf + 1;
        return record;
    }

private:
    std::string_view bytes_;
    std::size_t next_ = 0;
};

// The field of a value record: its first `width` characters, or the whole
// record when it is shorter.
std::string_view field_of(std::string_view record, std::size_t width)
{
    // Characters beyond the width are ignored, so remarks may follow a value on its line without
    // making it bad.
    return record.substr(0, std::min(record.size(), width));
}

// An F21.9 input field, or nothing when it is a bad value. The decimal value
// is spelled as digits and a power of ten and handed to strtod, which rounds
// to nearest, ties to even, into infinities and subnormals alike.
std::optional<double> model_real(std::string_view field)
{
    // Leading blanks are skipped before the sign. A field that is empty or entirely blank is a
    // good value, zero.
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') {
        ++i;
    }
    if (i == field.size()) {
        return 0.0;
    }
    bool negative = false;
    if (field[i] == '+' || field[i] == '-') {
        negative = field[i] == '-';
        ++i;
        // A sign as the last character of the field is bad. A sign followed by blanks alone gets
        // past this test and is refused further down, because no mantissa digit was found.
        if (i == field.size()) {
            return std::nullopt;
        }
    }

    // The scan moves forward through these states and never back. An exponent may begin with a
    // letter, a letter and a sign, or a sign alone: "1.5D2", "1.5D+2" and "1.5+2" all mean 150.
    enum class part { mantissa, exponent_letter, exponent };
    part where = part::mantissa;
    std::string mantissa;
    bool point = false;
    long after_point = 0;
    bool exponent_negative = false;
    long exponent = 0;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        // Blanks inside the field are dropped rather than ending the number, so "1 2.5" reads as
        // 12.5.
        if (c == ' ') {
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        switch (where) {
        case part::mantissa:
            if (digit) {
                mantissa += c;
                // Counts the digits after the point, which the power of ten must take back, since
                // the mantissa string is kept without its point.
                after_point += point ? 1 : 0;
            } else if (c == '.' && !point) {
                point = true;
            } else if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
                where = part::exponent_letter;
            } else if (c == '+' || c == '-') {
                exponent_negative = c == '-';
                where = part::exponent;
            } else {
                return std::nullopt;
            }
            break;
        case part::exponent_letter:
            if (c == '+' || c == '-') {
                exponent_negative = c == '-';
                where = part::exponent;
                break;
            }
            // After the letter, anything but a sign must be a digit, just as within the exponent.
            // A letter with nothing after it is accepted and leaves the exponent at 0.
            [[fallthrough]];
        case part::exponent:
            if (!digit) {
                return std::nullopt;
            }
            where = part::exponent;
            exponent = exponent * 10 + (c - '0');
            // The limit keeps the accumulation far from overflowing a long. It is tested after
            // each digit, so leading zeros do no harm, but an exponent of 1000000 makes the field
            // bad.
            if (exponent > 999999) {
                return std::nullopt;
            }
            break;
        }
    }
    // At least one mantissa digit is required, so "." and "E5" are bad values, although a blank
    // field is good.
    if (mantissa.empty()) {
        return std::nullopt;
    }
    // An explicit point overrides the implied decimals. "1.5D2" gives mantissa 15 and scale 2 - 1
    // = 1, so 15e1 = 150. "12+3" has no point and gives scale 3 - 9 = -6, so 12e-6.
    const long scale = (exponent_negative ? -exponent : exponent) - (point ? after_point : real_decimals);
    std::string text = negative ? "-" : "";
    text += mantissa;
    text += 'e';
    text += std::to_string(scale);
    // An out-of-range result is kept as strtod returns it: 1.E999 becomes infinity and counts as a
    // good value.
    return std::strtod(text.c_str(), nullptr);
}

// Unlike a real field, a count can fail in two ways, so the reason travels with the value. A
// default-constructed result is a good zero.
struct model_count {
    std::string_view reason;  // empty when the field is good
    std::int32_t value = 0;
};

// An I18 input field. A character that is no digit makes the field bad even
// after more digits than fit.
model_count model_integer(std::string_view field)
{
    // The reason texts in this model are compared character for character with the reason the
    // reader throws, so a change of wording there must be repeated here.
    constexpr std::string_view bad = "Bad value during integer read";
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') {
        ++i;
    }
    if (i == field.size()) {
        return {};
    }
    bool negative = false;
    if (field[i] == '+' || field[i] == '-') {
        negative = field[i] == '-';
        ++i;
        if (i == field.size()) {
            return {bad, 0};
        }
    }
    std::uint64_t magnitude = 0;
    bool too_large = false;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (c == ' ') {
            continue;
        }
        if (c < '0' || c > '9') {
            return {bad, 0};
        }
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        // Resetting to 0 keeps the 64-bit accumulation from overflowing, however many digits
        // follow. The scan goes on because a later bad character takes precedence: "3000000000x"
        // is a bad value, not an overflow. The limit applies to the magnitude before the sign, so
        // -2147483648 overflows as well.
        if (magnitude > 2147483647u) {
            too_large = true;
            magnitude = 0;  // the value no longer matters, only the characters
        }
    }
    if (too_large) {
        return {"Value overflowed during integer read", 0};
    }
    const auto value = static_cast<std::int32_t>(magnitude);
    // The magnitude is at most 2147483647 here, so negating it cannot overflow.
    return {{}, negative ? -value : value};
}

std::string right_justified(const std::string& text, std::size_t width)
{
    // A text that does not fit is replaced as a whole, never cut. With nine decimals a positive
    // value has room for 11 integer digits: 11 + 1 + 9 = 21, and a twelfth turns the field into
    // asterisks.
    if (text.size() > width) {
        return std::string(width, '*');
    }
    return std::string(width - text.size(), ' ') + text;
}

// The F21.9 echo of a value: printf's exact rounding of the stored value. At
// this width a sign and a leading 0 always fit, so only a value too large
// for the field turns into asterisks.
std::string model_echo_real(double value)
{
    if (std::isnan(value)) {
        return right_justified("NaN", real_width);
    }
    if (std::isinf(value)) {
        return right_justified(value > 0 ? "+Inf" : "-Inf", real_width);
    }
    // Room for the largest finite double: 309 integer digits, a sign, the point and nine decimals
    // make 320 characters.
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%.9f", value);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) {
        finding("cannot print %a", value);
    }
    return right_justified(std::string(text, static_cast<std::size_t>(length)), real_width);
}

std::string model_echo_count(std::int32_t value)
{
    return right_justified(std::to_string(value), count_width);
}

// What the reader and the echo are expected to produce for one input. When readable is false, the
// labels, values and echo cover just the pairs before the failure and are not compared. Pairs that
// hold a count leave their slot in reals at zero, and the other way round.
struct deck_model {
    bool readable = true;
    std::size_t failing_record = 0;  // 1 to 48, when not readable
    std::string reason;
    std::array<std::string, pair_count> labels;
    std::array<double, pair_count> reals{};
    std::array<std::int32_t, pair_count> counts{};
    std::string echo;  // the bytes "results" holds after the echo
};

deck_model model_deck(std::string_view bytes)
{
    deck_model model;
    // Marks the model as failed and returns a copy of it, so that each failure below can be a
    // single return statement.
    const auto fail = [&model](std::size_t record_number, std::string_view reason) {
        model.readable = false;
        model.failing_record = record_number;
        model.reason = reason;
        return model;
    };
    record_model records(bytes);
    for (std::size_t k = 0; k < pair_count; ++k) {
        // Pairs are taken strictly in file order and the first failure ends the model, so a bad
        // value in an early record hides anything wrong further down. Records after the 48th are
        // never looked at.
        const std::optional<std::string_view> label = records.next();
        if (!label) {
            return fail(2 * k + 1, "End of file");
        }
        model.labels[k] = std::string(label->substr(0, std::min(label->size(), label_width)));
        // Labels are held at full width, padded with blanks, so an empty label record is a good
        // label of 100 blanks.
        model.labels[k].resize(label_width, ' ');

        const std::optional<std::string_view> value = records.next();
        if (!value) {
            return fail(2 * k + 2, "End of file");
        }
        std::string value_echo;
        if (is_count_pair(k)) {
            const model_count count = model_integer(field_of(*value, count_width));
            if (!count.reason.empty()) {
                return fail(2 * k + 2, count.reason);
            }
            model.counts[k] = count.value;
            value_echo = model_echo_count(count.value);
        } else {
            const std::optional<double> real = model_real(field_of(*value, real_width));
            if (!real) {
                return fail(2 * k + 2, "Bad value during floating point read");
            }
            model.reals[k] = *real;
            value_echo = model_echo_real(*real);
        }
        // The echo ends its records with CR LF whichever line ending the deck used, and shows the
        // value as it was read, before any unit conversion.
        model.echo += model.labels[k];
        model.echo += "\r\n";
        model.echo += value_echo;
        model.echo += "\r\n";
    }
    return model;
}

// ---------------------------------------------------------------------------
// The files.

// Longer than any echo, so a results file that is not cut behind the echo's
// first record keeps a visible tail.
const std::string& stale_results()
{
    static const std::string text = [] {
        std::string bytes;
        // An echo is 24 labels of 102 bytes, 22 reals of 23 and 2 counts of 20, line ends
        // included: 2448 + 506 + 40 = 2994 bytes. The 4096 must stay above that sum if pairs or
        // widths are added.
        while (bytes.size() < 4096) {
            bytes += "stale line of an older results file\r\n";
        }
        return bytes;
    }();
    return text;
}

// State shared by all inputs of the process. The two descriptors are opened once and stay open, so
// the names built from their numbers remain valid; only the contents are replaced between inputs.
struct scratch_files {
    int input_fd = -1;
    int results_fd = -1;
    std::string input_name;
    std::string results_name;
    int lowest_free_fd = -1;  // after the first input is set up
};

scratch_files& scratch()
{
    static scratch_files files;
    return files;
}

// The name given here is just a label for the kernel. The file has no path of its own and
// disappears when the last reference to it is closed.
int memory_file(const char* name)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        finding("memfd_create: %s", std::strerror(errno));
    }
    return fd;
}

void replace_contents(int fd, std::string_view bytes)
{
    // Cutting to zero first removes the tail of a longer previous input. The writes that follow
    // carry their own offsets, so the descriptor's file position plays no part.
    if (::ftruncate(fd, 0) != 0) {
        finding("ftruncate: %s", std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (written < 0) {
            finding("pwrite: %s", std::strerror(errno));
        }
        done += static_cast<std::size_t>(written);
    }
}

std::string contents(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        finding("fstat: %s", std::strerror(errno));
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The size was taken just before, so a read of zero bytes short of it means that the file
        // became smaller in the meantime.
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            finding("pread: %s", got < 0 ? std::strerror(errno) : "file shrank");
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// A cheap probe for leaks: F_DUPFD with a minimum of 0 returns the lowest unused number, which is
// released again at once. If something left that descriptor open, the next probe gives a higher
// number. Descriptor 0 must be open for the duplication to work.
int lowest_free_fd()
{
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        finding("fcntl(F_DUPFD): %s", std::strerror(errno));
    }
    ::close(fd);
    return fd;
}

// The deck's bytes have no influence on connecting, so a failure here is reported as a finding
// instead of being compared with the model.
void connect(file_unit& unit, int number, const std::string& name, unit_status status, unit_use use)
{
    try {
        connect_unit(unit, AT_FDCWD, number, name, status, use);
    } catch (const run_failure& failure) {
        finding("cannot connect unit %d to %s: %s", number, name.c_str(), failure.reason.c_str());
    }
}

// ---------------------------------------------------------------------------
// Checks.

// The shape every echo has, whatever the deck: 48 records each ending CR LF,
// labels of 100 characters, values of 21 (reals) or 18 (counts).
void check_echo_shape(std::string_view echo)
{
    // Position of the current record's first byte. The length is tested before any substr, because
    // substr throws when its start lies past the end.
    std::size_t at = 0;
    for (std::size_t record = 1; record <= 2 * pair_count; ++record) {
        const std::size_t k = (record - 1) / 2;
        const bool label = record % 2 == 1;
        const std::size_t width = label ? label_width : is_count_pair(k) ? count_width : real_width;
        if (echo.size() < at + width + 2) {
            finding("echo ends inside record %zu (%zu bytes)", record, echo.size());
        }
        const std::string_view text = echo.substr(at, width);
        if (echo.substr(at + width, 2) != "\r\n") {
            finding("echo record %zu is not %zu characters and CR LF: %s", record, width,
                    printable(echo.substr(at, width + 2)).c_str());
        }
        if (text.find('\n') != std::string_view::npos) {
            finding("echo record %zu holds an LF: %s", record, printable(text).c_str());
        }
        // The letters are those of "+Inf", "-Inf" and "NaN", and the asterisk stands for a value
        // too wide for its field. Labels are exempt, since they may carry any byte but LF.
        if (!label && text.find_first_not_of(" 0123456789.-+InfNa*") != std::string_view::npos) {
            finding("echo record %zu is no value field: %s", record, printable(text).c_str());
        }
        at += width + 2;
    }
    if (at != echo.size()) {
        finding("echo has %zu bytes after its 48 records", echo.size() - at);
    }
}

const char* pair_value_name(std::size_t k)
{
    // Must follow the record order of the deck and agree slot by slot with reals_of, because both
    // are indexed by the pair number.
    static constexpr std::array<const char*, pair_count> names{
        "exp_swept_volume",      "comp_swept_volume",     "exp_clearance_volume", "comp_clearance_volume",
        "phase_angle",           "regen_void_volume",     "heater_tube_area",     "cooler_tube_area",
        "heater_tube_perimeter", "cooler_tube_perimeter", "heater_tube_length",   "cooler_tube_length",
        "heater_tube_count",     "cooler_tube_count",     "heater_temp",          "cooler_temp",
        "mean_pressure",         "gas_constant",          "gas_cp",               "gas_cv",
        "gas_viscosity",         "regen_hot_drop",        "regen_cold_rise",      "mass_factor",
    };
    return names[k];
}

// Lines the deck's members up with the model's reals. The two 0.0 entries keep the places of the
// tube counts, which are compared separately as integers.
std::array<double, pair_count> reals_of(const input_deck& deck)
{
    return {deck.exp_swept_volume,  deck.comp_swept_volume,     deck.exp_clearance_volume,
            deck.comp_clearance_volume, deck.phase_angle,       deck.regen_void_volume,
            deck.heater_tube_area,  deck.cooler_tube_area,      deck.heater_tube_perimeter,
            deck.cooler_tube_perimeter, deck.heater_tube_length, deck.cooler_tube_length,
            0.0,                    0.0,                        deck.heater_temp,
            deck.cooler_temp,       deck.mean_pressure,         deck.gas_constant,
            deck.gas_cp,            deck.gas_cv,                deck.gas_viscosity,
            deck.regen_hot_drop,    deck.regen_cold_rise,       deck.mass_factor};
}

// Stricter than ==: 0.0 and -0.0 differ, so a field "-0" must keep its sign, while a NaN matches
// an identical NaN.
bool same_bits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void check_deck(const deck_model& model, const input_deck& deck, std::string_view input)
{
    const std::array<double, pair_count> reals = reals_of(deck);
    for (std::size_t k = 0; k < pair_count; ++k) {
        if (deck.labels[k] != model.labels[k]) {
            finding("label %zu read as \"%s\", expected \"%s\"", k + 1, printable(deck.labels[k]).c_str(),
                    printable(model.labels[k]).c_str());
        }
        if (is_count_pair(k)) {
            const std::int32_t count = k == 12 ? deck.heater_tube_count : deck.cooler_tube_count;
            if (count != model.counts[k]) {
                finding("%s read as %d, expected %d", pair_value_name(k), count, model.counts[k]);
            }
        } else if (!same_bits(reals[k], model.reals[k])) {
            // Find the value record again for the report.
            record_model records(input);
            std::string_view record;
            // Pair k's value is record 2k+2, so the last of 2k+2 calls leaves it in record; for k
            // = 0 that is the second record.
            for (std::size_t r = 0; r < 2 * k + 2; ++r) {
                record = records.next().value_or(std::string_view{});
            }
            finding("%s read from \"%s\" as %a, expected %a", pair_value_name(k),
                    printable(field_of(record, real_width)).c_str(), reals[k], model.reals[k]);
        }
    }
}

// The SI conversion: volumes from cm3, areas from cm2, lengths from cm, the
// phase angle from degrees with the single-precision pi.
void check_conversion(const input_deck& before, const input_deck& after)
{
    // Results must match to the last bit, so the form of each expression below matters. Dividing
    // by 1000000.0 is not the same as multiplying by 1e-6, which has no exact binary form, and the
    // angle is multiplied before it is divided.
    const auto expect = [](const char* name, double got, double wanted) {
        if (!same_bits(got, wanted)) {
            finding("%s converted to %a, expected %a", name, got, wanted);
        }
    };
    expect("exp_swept_volume", after.exp_swept_volume, before.exp_swept_volume / 1000000.0);
    expect("comp_swept_volume", after.comp_swept_volume, before.comp_swept_volume / 1000000.0);
    expect("exp_clearance_volume", after.exp_clearance_volume, before.exp_clearance_volume / 1000000.0);
    expect("comp_clearance_volume", after.comp_clearance_volume, before.comp_clearance_volume / 1000000.0);
    expect("phase_angle", after.phase_angle, (before.phase_angle * 3.1415927410125732) / 180.0);
    expect("regen_void_volume", after.regen_void_volume, before.regen_void_volume / 1000000.0);
    expect("heater_tube_area", after.heater_tube_area, before.heater_tube_area / 10000.0);
    expect("cooler_tube_area", after.cooler_tube_area, before.cooler_tube_area / 10000.0);
    expect("heater_tube_perimeter", after.heater_tube_perimeter, before.heater_tube_perimeter / 100.0);
    expect("cooler_tube_perimeter", after.cooler_tube_perimeter, before.cooler_tube_perimeter / 100.0);
    expect("heater_tube_length", after.heater_tube_length, before.heater_tube_length / 100.0);
    expect("cooler_tube_length", after.cooler_tube_length, before.cooler_tube_length / 100.0);
    const std::array<double, pair_count> was = reals_of(before);
    const std::array<double, pair_count> is = reals_of(after);
    // From heater_temp (index 14) to mass_factor the values must come through unchanged. Indices
    // 12 and 13 are the counts, compared below.
    for (std::size_t k = 14; k < pair_count; ++k) {
        expect(pair_value_name(k), is[k], was[k]);
    }
    if (after.heater_tube_count != before.heater_tube_count || after.cooler_tube_count != before.cooler_tube_count ||
        after.labels != before.labels) {
        finding("the conversion changed a tube count or a label");
    }
}

}  // namespace

// libFuzzer calls this once before the first input, so the files exist and their names are set
// when LLVMFuzzerTestOneInput runs.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratch_files& files = scratch();
    files.input_fd = memory_file("deck-fuzz-input");
    files.results_fd = memory_file("deck-fuzz-results");
    files.input_name = "/proc/self/fd/" + std::to_string(files.input_fd);
    files.results_name = "/proc/self/fd/" + std::to_string(files.results_fd);
    static_cast<void>(stale_results());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    scratch_files& files = scratch();
    replace_contents(files.input_fd, bytes);
    // Each input starts from the same stale results, so a failed read can be shown to leave them
    // alone and a good echo to replace them completely.
    replace_contents(files.results_fd, stale_results());

    const int free_fd = lowest_free_fd();
    // The first input sets the baseline, after both memory files have been opened. Later inputs
    // must find the same number free.
    if (files.lowest_free_fd < 0) {
        files.lowest_free_fd = free_fd;
    } else if (free_fd != files.lowest_free_fd) {
        finding("descriptor %d was left open by an earlier input", files.lowest_free_fd);
    }

    // The model works from the raw bytes and is finished before the reader starts, so nothing the
    // reader does can influence the expectation.
    const deck_model model = model_deck(bytes);
    std::optional<input_deck> deck;
    {
        file_unit input;
        file_unit results;
        connect(input, 1, files.input_name, unit_status::old_file, unit_use::reading);
        connect(results, 2, files.results_name, unit_status::unknown, unit_use::reading_and_writing);
        try {
            // Only run_failure is an expected outcome of a bad deck. An exception of another type
            // is not caught here and leaves the function.
            deck = read_input_deck(input);
        } catch (const run_failure& failure) {
            if (model.readable) {
                finding("the deck failed to read (%s: %s), but every record is good", failure.statement.c_str(),
                        failure.reason.c_str());
            }
            // Only the reason is compared. The record number comes from the model and is printed
            // to help locate the trouble.
            if (failure.reason != model.reason) {
                finding("the deck failed with \"%s\" (%s), expected \"%s\" at record %zu", failure.reason.c_str(),
                        failure.statement.c_str(), model.reason.c_str(), model.failing_record);
            }
            if (failure.site != failure_site::file_unit || failure.unit_number != 1 ||
                failure.file_name != files.input_name) {
                finding("the read failure names unit %d \"%s\", not unit 1 \"%s\"", failure.unit_number,
                        failure.file_name.c_str(), files.input_name.c_str());
            }
        }
        if (deck) {
            if (!model.readable) {
                finding("the deck was read, expected \"%s\" at record %zu", model.reason.c_str(),
                        model.failing_record);
            }
            check_deck(model, *deck, bytes);
            try {
                // The echo has to come before convert_deck_units, which changes the deck in place;
                // afterwards the values would no longer be those of the file.
                echo_input_deck(results, *deck);
                disconnect_unit(results, "deck fuzzer");
            } catch (const run_failure& failure) {
                // The results file is a fresh writable file in memory.
                finding("the echo failed (%s: %s)", failure.statement.c_str(), failure.reason.c_str());
            }
        }
        // Both outcomes pass through here: after a failed read the results unit is still
        // connected, after a good one it has already been disconnected.
        close_unit_ignoring_errors(input);
        close_unit_ignoring_errors(results);
        if (input.fd >= 0 || results.fd >= 0) {
            finding("a unit is still open after being closed");
        }
    }

    // Read back through the fuzzer's own descriptor once the units are closed, so the comparison
    // sees what reached the file.
    const std::string results = contents(files.results_fd);
    if (!deck) {
        // Nothing is written before the whole deck has been read.
        if (results != stale_results()) {
            finding("a failed read changed \"results\" (%zu bytes now)", results.size());
        }
    } else {
        check_echo_shape(results);
        if (results != model.echo) {
            // Finds the first differing byte. If one text is a prefix of the other, this stops at
            // the shorter length.
            std::size_t at = 0;
            while (at < results.size() && at < model.echo.size() && results[at] == model.echo[at]) {
                ++at;
            }
            // The report shows 80 bytes of each text, starting up to 40 before the difference: for
            // byte 100 it prints bytes 60 to 139.
            const std::size_t from = at < 40 ? 0 : at - 40;
            finding("echo differs at byte %zu:\n  got      %s\n  expected %s", at,
                    printable(std::string_view(results).substr(from, 80)).c_str(),
                    printable(std::string_view(model.echo).substr(from, 80)).c_str());
        }

        // The conversion overwrites the deck, so a copy of the values as read is kept to compute
        // the expected ones from.
        const input_deck read = *deck;
        convert_deck_units(*deck);
        check_conversion(read, *deck);

        // Pure: the same deck gives the same bits again.
        const engine_constants first = derive_engine_constants(*deck);
        const engine_constants second = derive_engine_constants(*deck);
        // Comparing bytes instead of using == lets a NaN in both results count as equal and tells
        // 0.0 from -0.0.
        if (std::memcmp(&first, &second, sizeof first) != 0) {
            finding("derive_engine_constants gave two different results for one deck");
        }
    }

    // Checked again at the end so that a leak is blamed on the input that caused it, not on the
    // one after.
    if (lowest_free_fd() != files.lowest_free_fd) {
        finding("this input left descriptor %d open", files.lowest_free_fd);
    }
    return 0;
}
