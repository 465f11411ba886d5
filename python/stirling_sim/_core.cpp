// The compiled core of the stirling_sim package: the program's deck reader,
// its sweep and its record writers, reached from Python. Values cross as
// plain lists and numpy arrays; everything else lives in the package's
// Python modules. Paths cross as bytes (os.fsencode) and never come back as
// text: a failed file operation raises OSError(errno, reason) and the
// Python side names the file.
#include "driver/in_process_run.hpp"
#include "driver/run_driver.hpp"
#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "recordio/field_editors.hpp"
#include "recordio/run_failure.hpp"
#include "report/engine_report.hpp"
#include "report/results_document.hpp"
#include "report/results_records.hpp"
#include "report/speed_summary.hpp"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace stirling;

namespace {

// The labelled values of a fixed block cross as one row of doubles, in
// record order; the block's names say which is which on both sides.
template <class Values, std::size_t N>
constexpr std::size_t value_count(const std::array<block_record<Values>, N>& block)
{
    // Only records of kind value are counted, so a block of two texts, one blank and three values
    // gives 3. Being constexpr, the count can fix array widths at compile time.
    std::size_t count = 0;
    for (const block_record<Values>& r : block) {
        count += r.kind == block_record_kind::value ? 1 : 0;
    }
    return count;
}

// Both directions use these widths: run_arrays shapes its arrays with them and write_results
// checks what comes back against them. A value record added to a block therefore changes both at
// once.
constexpr std::size_t summary_columns = value_count(speed_summary_block);
constexpr std::size_t engine_values = value_count(engine_report_block);

// Reads each labelled value through the record's pointer to member. It appends without clearing
// `out`, so summary_values can call it once per speed and lay the rows end to end.
template <class Values, std::size_t N>
void append_block_values(std::vector<double>& out, const std::array<block_record<Values>, N>& block,
                         const Values& v)
{
    for (const block_record<Values>& r : block) {
        if (r.kind == block_record_kind::value) {
            out.push_back(v.*r.member);
        }
    }
}

// The inverse of append_block_values: it walks the same records in the same order. `row` must
// point at as many doubles as the block has values; nothing here checks that, so write_results
// checks the array shapes first.
template <class Values, std::size_t N>
Values block_values_from(const std::array<block_record<Values>, N>& block, const double* row)
{
    Values v;
    for (const block_record<Values>& r : block) {
        if (r.kind == block_record_kind::value) {
            // The pointer moves on only for a value record. With the records text, value, blank,
            // value, the two values come from row[0] and row[1].
            v.*r.member = *row++;
        }
    }
    return v;
}

// A block for the reader: per record None (a blank), the text as bytes, or
// (label as bytes, name, unit) for a labelled value.
template <class Values, std::size_t N>
py::tuple block_layout(const std::array<block_record<Values>, N>& block)
{
    py::list out;
    for (const block_record<Values>& r : block) {
        switch (r.kind) {
        case block_record_kind::blank:
            out.append(py::none());
            break;
        case block_record_kind::text:
            // Text and labels cross as bytes, undecoded, while names and units become str and so
            // have to be valid UTF-8.
            out.append(py::bytes(std::string(r.text)));
            break;
        case block_record_kind::value:
            out.append(py::make_tuple(py::bytes(std::string(r.text)), py::str(std::string(r.name)),
                                      py::str(std::string(r.unit))));
            break;
        }
    }
    return py::tuple(out);
}

// A table's columns: (name, unit, width, decimals) each, in row order.
template <std::size_t N>
py::tuple table_layout(const std::array<report_column, N>& layout)
{
    py::list out;
    for (const report_column& c : layout) {
        out.append(py::make_tuple(std::string(c.name), std::string(c.unit), c.width, c.decimals));
    }
    return py::tuple(out);
}

// Raises OSError(error_number, reason): the reason is the system's or the
// program's own (ASCII) words, never a path.
[[noreturn]] void raise_os_error(int error_number, const std::string& reason)
{
    // The tuple becomes the exception's constructor arguments, so Python fills in errno and
    // strerror and picks the matching subclass: ENOENT arrives as FileNotFoundError. The caller
    // must hold the GIL.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error_number, reason).ptr());
    // error_already_set takes over the pending Python error, so the error has to be set before
    // this line.
    throw py::error_already_set();
}

// A folder opened for the file operations of one call.
class folder_handle {
public:
    // An empty path means the current folder. O_DIRECTORY makes opening anything but a folder fail
    // here, and O_CLOEXEC keeps the descriptor from programs the host process starts.
    explicit folder_handle(const std::string& path)
        : fd_(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ < 0) {
            // errno is copied first, because later calls may change it. A constructor that throws
            // leaves no object behind, so the destructor never closes a negative descriptor.
            const int error = errno;
            raise_os_error(error, std::strerror(error));
        }
    }
    ~folder_handle() { ::close(fd_); }
    // The handle owns its descriptor; a copy would close the same number twice, perhaps after it
    // had been given to another file.
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Both lists are in pair order, so index k here matches index k of deck_names and deck_is_count. A
// count held as 4.0 crosses as the int 4, while a real 4.0 stays a float.
py::tuple deck_values_and_labels(const input_deck& deck)
{
    py::list values;
    py::list labels;
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        const double value = deck_value(deck, k);
        if (deck_value_is_count(k)) {
            values.append(py::int_(static_cast<long long>(value)));
        } else {
            values.append(py::float_(value));
        }
        labels.append(py::bytes(deck.labels[k]));
    }
    return py::make_tuple(values, labels);
}

// The deck from 24 values (counts already checked by the caller) and 24
// labels of 100 bytes.
input_deck deck_from(const std::vector<double>& values, const std::vector<std::string>& labels)
{
    // The sizes are checked before the loop, which indexes both vectors up to deck_pair_count. A
    // value_error reaches Python as ValueError.
    if (values.size() != deck_pair_count || labels.size() != deck_pair_count) {
        throw py::value_error("a deck has 24 values and 24 labels");
    }
    input_deck deck;
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        // The length is counted in bytes. A Python bytes label arrives unchanged, whereas a str
        // would arrive as UTF-8, where one accented letter takes two bytes.
        if (labels[k].size() != deck_label_length) {
            throw py::value_error("every deck label is 100 bytes");
        }
        set_deck_value(deck, k, values[k]);
        deck.labels[k] = labels[k];
    }
    return deck;
}

// A numpy array of `rows` x `columns` doubles that owns `data`.
py::array_t<double> owning_array(std::vector<double>&& data, std::size_t rows, std::size_t columns)
{
    // The vector moves to the heap and the capsule becomes the array's base, so numpy uses the
    // buffer without copying it and the vector is deleted with the last reference to it. `data`
    // must hold rows x columns doubles in row order: with 3 columns, element (1, 2) is data[5].
    auto* owned = new std::vector<double>(std::move(data));
    const py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>({rows, columns}, owned->data(), free_when_done);
}

// Row i of the flat result starts at i * summary_columns, the layout owning_array expects.
std::vector<double> summary_values(const std::vector<speed_summary>& summaries)
{
    std::vector<double> out;
    out.reserve(summaries.size() * summary_columns);
    for (const speed_summary& s : summaries) {
        append_block_values(out, speed_summary_block, s);
    }
    return out;
}

// Raises the pending exception of a signal handler (Ctrl-C: KeyboardInterrupt).
void check_signals()
{
    // The runs call this with the GIL released, and PyErr_CheckSignals needs it. Python runs
    // signal handlers on its main thread only, so on other threads this finds nothing to raise and
    // cancelling is left to `check`.
    const py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

py::dict run_arrays(in_process_run& run);

// The deck is converted and the arrays are built with the GIL held; only the run between them goes
// without it. Callbacks that touch Python must therefore take the GIL back themselves.
py::dict simulate(const std::vector<double>& values, const std::vector<std::string>& labels, int threads,
                  std::int32_t max_speed, std::int32_t max_cycles, const std::optional<std::vector<double>>& speeds,
                  const py::object& progress, const py::object& check)
{
    const input_deck deck = deck_from(values, labels);
    // Ctrl-C (on the main thread), then the caller's own check, which
    // raises to end the run: how a run on another thread is cancelled.
    const auto look_up = [&check] {
        // check_signals takes the GIL and gives it back by itself. The None test after it only
        // compares pointers, so the GIL is needed just for the call to `check`.
        check_signals();
        if (!check.is_none()) {
            const py::gil_scoped_acquire acquire;
            check();
        }
    };
    // The callbacks stored here hold references to this function's locals and arguments, which is
    // sound because `options` ends with the call. max_speed bounds the sweep only;
    // run_speeds_in_process does not read it.
    in_process_options options;
    options.sweep.thread_count = threads;
    options.sweep.max_speed = max_speed;
    options.sweep.max_cycles = max_cycles;
    options.progress = [&progress, &look_up](double speed, double power) {
        // A sweep ends between speeds.
        look_up();
        if (!progress.is_none()) {
            const py::gil_scoped_acquire acquire;
            progress(speed, power);
        }
    };
    // While speeds run on worker threads, a sweep's or chosen ones: even
    // one long speed ends within moments.
    options.while_waiting = look_up;
    // Declared outside the inner block, so that the run outlives the release guard and run_arrays
    // can create Python objects with the GIL held again.
    in_process_run run;
    {
        const py::gil_scoped_release release;
        // None selects the sweep; any list, even an empty one, selects the chosen speeds. Refused
        // speeds throw std::invalid_argument, which pybind11 turns into ValueError. An exception
        // from a callback also leaves through here, and the guard retakes the GIL as it unwinds.
        run = speeds ? run_speeds_in_process(deck, *speeds, options) : run_in_process(deck, options);
    }
    return run_arrays(run);
}

// One item of simulate_many: deck values, deck labels, chosen speeds.
using many_arguments = std::tuple<std::vector<double>, std::vector<std::string>, std::vector<double>>;

// Two kinds of bad input end differently. A malformed deck raises ValueError from deck_from before
// any pass starts and ends the whole call, while refused speeds end only their own item, whose
// place in the list then holds the reason as a str.
py::list simulate_many(const std::vector<many_arguments>& items, int threads, std::int32_t max_cycles,
                       const py::object& check)
{
    std::vector<many_item> many;
    many.reserve(items.size());
    for (const auto& [values, labels, speeds] : items) {
        many.push_back({deck_from(values, labels), speeds});
    }
    many_options options;
    options.thread_count = threads;
    options.max_cycles = max_cycles;
    // Runs on the calling thread, which has released the GIL, so each use of Python below takes it
    // for just that step.
    options.while_waiting = [&check] {
        check_signals();
        if (!check.is_none()) {
            const py::gil_scoped_acquire acquire;
            check();
        }
    };
    std::vector<many_result> results;
    {
        const py::gil_scoped_release release;
        results = run_many_in_process(many, options);
    }
    py::list out;
    for (many_result& r : results) {
        // An empty error is the only mark of success; `run` holds results only in that case.
        if (r.error.empty()) {
            out.append(run_arrays(r.run));
        } else {
            out.append(py::str(r.error));
        }
        r.run = {};  // its values are in the arrays now
    }
    return out;
}

// Items added while others run (see many_stream): a caller that decides
// each item from earlier items' runs adds it as soon as it can, and its
// passes take the lanes that free up.
class python_many_stream {
public:
    python_many_stream(int threads, std::int64_t expected_passes, std::int32_t max_cycles)
        : stream_(std::make_unique<many_stream>(threads, expected_passes, max_cycles))
    {
    }

    std::size_t add(const std::vector<double>& values, const std::vector<std::string>& labels,
                    const std::vector<double>& speeds)
    {
        // The stream is checked before the deck is converted. A malformed deck raises before
        // anything is queued, so it uses up no ticket.
        return open().add({deck_from(values, labels), speeds});
    }

    // Waits up to 0.1 s; returns [(ticket, arrays or reason)] of the items
    // ended since the last call. Ctrl-C and check() are looked at each time.
    py::list wait(const py::object& check)
    {
        many_stream& stream = open();
        std::vector<std::pair<std::size_t, many_result>> ended;
        {
            const py::gil_scoped_release release;
            // Other Python threads can run during this wait. The stream was looked up before the
            // GIL was released, because open() may raise.
            ended = stream.finished(many_stream_wait);
        }
        py::list out;
        for (auto& [ticket, result] : ended) {
            if (result.error.empty()) {
                out.append(py::make_tuple(ticket, run_arrays(result.run)));
            } else {
                out.append(py::make_tuple(ticket, py::str(result.error)));
            }
        }
        // The GIL is already held here, so no guard is needed as in check_signals. The items in
        // `out` already count as handed out: an exception from here or from `check` drops them and
        // no later call returns them, which is why the caller should close the stream after one.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!check.is_none()) {
            check();
        }
        return out;
    }

    // False once the stream is closed, so a loop that waits while busy ends instead of raising.
    bool busy() const { return stream_ != nullptr && stream_->busy(); }

    // Abandons every pass still running and ends the threads; idempotent.
    void close()
    {
        // Ending the stream waits for its worker threads, so other Python threads are let run
        // meanwhile. Resetting an empty pointer does nothing, which makes a second close harmless.
        const py::gil_scoped_release release;
        stream_.reset();
    }

private:
    // Every use that needs a live stream goes through here, so one after close() raises ValueError
    // instead of following a null pointer.
    many_stream& open()
    {
        if (stream_ == nullptr) {
            throw py::value_error("the stream is closed");
        }
        return *stream_;
    }

    // Null once closed; open() and busy() test for that.
    std::unique_ptr<many_stream> stream_;
};

// Flattens the document's tables into row-major arrays. The rows of all speeds form one table, and
// row_counts divides it: counts of 3 and 2 mean that rows 0 to 2 belong to the first speed and
// rows 3 and 4 to the second. Needs the GIL.
py::dict run_arrays(in_process_run& run)
{
    results_document& d = run.document;
    // This one count shapes both the summaries and the speed table, so the document must hold one
    // row of each per speed.
    const std::size_t speed_count = d.summaries.size();
    std::vector<double> rows;
    rows.reserve(d.rows.size() * crank_angle_columns);
    for (const crank_angle_values& row : d.rows) {
        rows.insert(rows.end(), row.begin(), row.end());
    }
    std::vector<double> table;
    table.reserve(speed_count * speed_table_columns);
    for (const speed_table_values& row : d.speed_table) {
        table.insert(table.end(), row.begin(), row.end());
    }
    std::vector<double> engine;
    append_block_values(engine, engine_report_block, d.engine);
    std::vector<long long> row_counts(d.row_counts.begin(), d.row_counts.end());

    py::dict out;
    out["rows"] = owning_array(std::move(rows), d.rows.size(), crank_angle_columns);
    // Given no base object, pybind11 copies the counts into the array. That copy is needed, as the
    // local vector ends with this function.
    out["row_counts"] = py::array_t<long long>(static_cast<py::ssize_t>(row_counts.size()), row_counts.data());
    out["summaries"] = owning_array(summary_values(d.summaries), speed_count, summary_columns);
    // A single row, so that the engine report has two dimensions like the other tables of doubles.
    out["engine"] = owning_array(std::move(engine), 1, engine_values);
    out["speed_table"] = owning_array(std::move(table), speed_count, speed_table_columns);
    out["notices"] = run.notices;
    out["unsettled_speeds"] = run.unsettled_speeds;
    return out;
}

using c_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// c_array has already converted the argument to contiguous row-major doubles, which the pointer
// walks in write_results rely on. The dimension is tested first, because shape(1) does not exist
// for a flat array. An empty table still needs its columns, as 0 x columns.
void require_shape(const c_array& a, std::size_t columns, const char* what)
{
    if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(1)) != columns) {
        throw py::value_error(std::string(what) + " must have " + std::to_string(columns) + " columns");
    }
}

// Rebuilds a results_document from the arrays run_arrays hands out. Every check and copy comes
// before the folder is opened, so input refused with ValueError leaves the disk untouched.
void write_results(const std::string& folder, const std::string& name, const std::vector<double>& values,
                   const std::vector<std::string>& labels, const c_array& rows,
                   const std::vector<long long>& row_counts, const c_array& summaries, const c_array& engine,
                   const c_array& table)
{
    require_shape(rows, crank_angle_columns, "the crank-angle rows");
    require_shape(summaries, summary_columns, "the summaries");
    require_shape(table, speed_table_columns, "the speed table");
    // Only the number of values matters here: the 1 x engine_values array from run_arrays passes,
    // and so does a flat one.
    if (engine.size() != static_cast<py::ssize_t>(engine_values)) {
        throw py::value_error("the engine report has " + std::to_string(engine_values) + " values");
    }
    results_document d;
    d.deck = deck_from(values, labels);
    const double* r = rows.data();
    d.rows.resize(static_cast<std::size_t>(rows.shape(0)));
    for (crank_angle_values& row : d.rows) {
        std::copy(r, r + crank_angle_columns, row.begin());
        r += crank_angle_columns;
    }
    for (const long long count : row_counts) {
        // Tested before the cast, since -1 as a std::size_t would become the largest value the
        // type holds.
        if (count < 0) {
            throw py::value_error("a row count is never negative");
        }
        d.row_counts.push_back(static_cast<std::size_t>(count));
    }
    const double* s = summaries.data();
    // The index and the pointer advance together, `s` by one full row each time, so row i is read
    // from s + i * summary_columns.
    for (py::ssize_t i = 0; i < summaries.shape(0); ++i, s += summary_columns) {
        d.summaries.push_back(block_values_from(speed_summary_block, s));
    }
    const double* t = table.data();
    for (py::ssize_t i = 0; i < table.shape(0); ++i, t += speed_table_columns) {
        speed_table_values& row = d.speed_table.emplace_back();
        std::copy(t, t + speed_table_columns, row.begin());
    }
    d.engine = block_values_from(engine_report_block, engine.data());
    // Opened outside the try block: a folder that cannot be opened already raises its own OSError.
    const folder_handle dir(folder);
    try {
        write_results_file(dir.fd(), name, d);
    } catch (const run_failure& failure) {
        // This one reason is replaced by wording that tells a Python caller what to look at; any
        // other failure keeps its own words. Both keep the error number, from which Python chooses
        // the exception class.
        if (failure.reason == read_only_write_reason) {
            raise_os_error(failure.error_number, "the file is read-only (its permission bits allow no writing)");
        }
        raise_os_error(failure.error_number, failure.reason);
    }
}

}  // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "The compiled core of stirling_sim: deck reader, sweep and record writers.";

    // Static, because the translator below is a lambda without captures and is called long after
    // this function has returned. With ValueError as its base, `except ValueError` catches it too.
    static py::exception<deck_file_error> deck_read_error(m, "DeckReadError", PyExc_ValueError);
    // An exception of another type leaves the lambda again when rethrown, and pybind11 then offers
    // it to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const deck_file_error& e) {
            // The tuple supplies the constructor arguments, so Python finds the reason in args[0]
            // and the record in args[1].
            PyErr_SetObject(deck_read_error.ptr(), py::make_tuple(e.reason, e.record).ptr());
        }
    });

    // Stored as tuples, so that Python code cannot change the shared lists in place.
    py::list names;
    py::list counts;
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        names.append(py::str(std::string(deck_value_names[k])));
        counts.append(py::bool_(deck_value_is_count(k)));
    }
    m.attr("deck_names") = py::tuple(names);
    m.attr("deck_is_count") = py::tuple(counts);

    m.def(
        "read_deck",
        [](const std::string& folder, const std::string& name) {
            // The handle stays open until the deck has been read and converted, then closes on
            // return or on an exception.
            const folder_handle dir(folder);
            return deck_values_and_labels(read_deck_file(dir.fd(), name));
        },
        py::arg("folder"), py::arg("name"),
        "Reads a deck file: ([24 values], [24 labels as bytes]); DeckReadError(reason, record) when the program "
        "would refuse it.");
    m.def(
        "spell_real",
        [](double value) { return spell_fixed_input(value, deck_real_width, deck_real_decimals); },
        py::arg("value"),
        "The 21-column field that reads back to exactly this double, or None.");
    m.def(
        "spell_count", [](std::int32_t value) { return edit_integer(value, deck_count_width); }, py::arg("value"),
        "The 18-column field of a count.");
    // `speeds` and `progress` have no default, so a caller who wants the plain sweep without
    // reports passes None for both.
    m.def("simulate", &simulate, py::arg("values"), py::arg("labels"), py::arg("threads"), py::arg("max_speed"),
          py::arg("max_cycles"), py::arg("speeds"), py::arg("progress"), py::arg("check") = py::none(),
          "Runs the sweep on a deck (values as read), or with speeds only those speeds; returns the report as "
          "arrays. threads is capped at what can help. check() is called between speeds and every 0.1 s while "
          "speeds run on worker threads; an exception it raises ends the run.");
    m.def("simulate_many", &simulate_many, py::arg("items"), py::arg("threads"), py::arg("max_cycles"),
          py::arg("check") = py::none(),
          "Runs chosen speeds of many decks at once: items are (values, labels, speeds). Returns, per item, "
          "what simulate returns for it, or the reason its speeds were refused as a str. check() is called "
          "every 0.1 s while the passes run; an exception it raises ends the run.");
    // The Python object owns the stream, so dropping its last reference ends the stream even when
    // close() was not called.
    py::class_<python_many_stream>(m, "ManyStream",
                                   "Chosen speeds of decks added while others run, sharing lanes and threads.")
        .def(py::init<int, std::int64_t, std::int32_t>(), py::arg("threads"), py::arg("expected_passes"),
             py::arg("max_cycles"))
        .def("add", &python_many_stream::add, py::arg("values"), py::arg("labels"), py::arg("speeds"),
             "Queues a deck (values, labels) and its speeds; returns its ticket (0, 1, ... in the order added).")
        .def("wait", &python_many_stream::wait, py::arg("check") = py::none(),
             "Waits up to 0.1 s; returns [(ticket, what simulate returns, or the reason its speeds were "
             "refused)] of the items ended since the last call. check() is called each time; an exception it "
             "raises is passed on (close the stream then).")
        .def_property_readonly("busy", &python_many_stream::busy, "True while an added item is not handed out.")
        .def("close", &python_many_stream::close, "Abandons every pass still running; the threads end.");
    m.def("write_results", &write_results, py::arg("folder"), py::arg("name"), py::arg("values"),
          py::arg("labels"), py::arg("rows"), py::arg("row_counts"), py::arg("summaries"), py::arg("engine"),
          py::arg("speed_table"), "Writes a results file from its values with the program's record writers.");
    m.def("cpu_count", &available_cpu_count, "CPUs this process may run on.");
    m.attr("default_max_speed") = default_max_speed;
    m.attr("max_chosen_speed") = max_chosen_speed;
    m.attr("default_max_cycles") = default_max_cycles;

    // The report's layout, as the record writers write it.
    m.attr("deck_real_field") = py::make_tuple(deck_real_width, deck_real_decimals);
    m.attr("deck_count_width") = deck_count_width;
    m.attr("crank_angle_header") = py::bytes(std::string(crank_angle_header));
    m.attr("speed_table_header") = py::bytes(std::string(speed_table_header));
    // In Python this name holds the layout, one tuple per column; the C++ constant
    // crank_angle_columns is only their number. The same goes for speed_table_columns.
    m.attr("crank_angle_columns") = table_layout(crank_angle_layout);
    m.attr("speed_table_columns") = table_layout(speed_table_layout);
    m.attr("column_gap") = gap_between_columns;
    m.attr("labelled_value_field") = py::make_tuple(labelled_value_width, labelled_value_decimals);
    // The labelled entries, taken in order, name the columns of the `summaries` array: the third
    // tuple in the block describes column 2. Blanks and texts have no column.
    m.attr("summary_block") = block_layout(speed_summary_block);
    m.attr("engine_block") = block_layout(engine_report_block);

    // The model's integration step and the formulas of its tube flow law.
    m.attr("time_step_s") = time_step_s;
    m.attr("petukhov_slope") = petukhov_slope;
    m.attr("petukhov_offset") = petukhov_offset;
    // py::vectorize lets these formulas take scalars or arrays, broadcasting the arguments against
    // each other as numpy does.
    m.def("hydraulic_diameter", py::vectorize(hydraulic_diameter), py::arg("area"), py::arg("perimeter"),
          "The hydraulic diameter 4 A / P (m) of a tube of flow area A (m2) and wetted perimeter P (m).");
    m.def("tube_reynolds", py::vectorize(tube_reynolds), py::arg("four_stroke_mass"), py::arg("frequency"),
          py::arg("perimeter"), py::arg("viscosity"),
          "The Reynolds number 4 m' / (P mu) of one tube's flow: four_stroke_mass is four times the gas mass (kg) "
          "the tube passes each way in a cycle, frequency the cycles per second (Hz), perimeter P (m), viscosity mu "
          "(Pa s).");
    m.def("friction_factor", py::vectorize(friction_factor), py::arg("reynolds"),
          "The Darcy friction factor 1 / (0.79 ln Re - 1.64)^2 of the model's tubes, 0.79 and 1.64 in single "
          "precision.");
}
