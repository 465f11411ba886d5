"""Inputs that must be refused or obeyed at once: a progress callback, speeds
as typed or as a measurements file gives them, interrupts of runs on
threads, large and oddly named measurements files."""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING, assert_one_line_failure

from stirling_sim import Deck, MeasuredError, read_measured, simulate, validate
from stirling_sim.model.workers import Cancelled, run_on_threads


class Stop(Exception):
    pass


@pytest.mark.parametrize("progress", [5, "print", object()], ids=["int", "str", "object"])
def test_progress_that_is_not_callable_is_refused_before_running(three_speed_deck, progress, monkeypatch):
    from stirling_sim.model import simulation

    def never(*_args):
        raise AssertionError("the run started")

    monkeypatch.setattr(simulation._core, "simulate", never)
    with pytest.raises(TypeError, match="progress"):
        simulate(Deck.read(three_speed_deck), progress=progress)


@pytest.mark.several_cpus
@pytest.mark.parametrize("error", [Stop, KeyboardInterrupt])
@pytest.mark.parametrize(
    "kwargs",
    [{"threads": 1}, {"threads": 2}, {"threads": 1, "speeds": [2.0, 2.5, 3.0, 3.5, 4.0]}],
    ids=["sweep one thread", "sweep two threads", "chosen speeds"],
)
def test_run_stops_at_the_first_exception_of_its_progress_callback(three_speed_deck, error, kwargs):
    calls = []

    def progress(speed, power):
        calls.append(speed)
        raise error

    with pytest.raises(error):
        simulate(Deck.read(three_speed_deck), progress=progress, **kwargs)
    assert len(calls) == 1


# -- runs on worker threads stop on Ctrl-C or a cancel flag ---------------------

# At 0.01 Hz a cycle is 100 million steps: a run of this speed only ends when
# it is stopped.
ENDLESS = [0.01]


def _endless(deck):
    return lambda stop: simulate(deck, speeds=ENDLESS, threads=1, cancel=stop)


def _fails(stop):
    raise Stop("a task failed")


def _ctrl_c_soon():
    return threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))


@pytest.mark.parametrize(
    "how, raised",
    [("cancel flag", Cancelled), ("ctrl-c", KeyboardInterrupt), ("a task fails", Stop)],
)
def test_run_on_threads_stops_every_simulation(three_speed_deck, how, raised):
    deck = Deck.read(three_speed_deck)
    tasks = [_endless(deck), _endless(deck)]
    cancel = threading.Event()
    timer = threading.Timer(0.5, cancel.set) if how == "cancel flag" else _ctrl_c_soon()
    if how == "a task fails":
        tasks.append(_fails)
    timer.start()
    try:
        with pytest.raises(raised):
            run_on_threads(tasks, workers=3, cancel=cancel)
    finally:
        timer.cancel()
        timer.join()
    # No simulation is left running: every worker ends (a generous guard
    # against one that never would).
    for worker in [t for t in threading.enumerate() if t.name.startswith("stirling-worker")]:
        worker.join(60)
        assert not worker.is_alive()


def test_run_on_threads_gives_results_in_task_order():
    assert run_on_threads([lambda stop, n=n: n * n for n in range(7)], workers=3) == [n * n for n in range(7)]


@pytest.mark.parametrize("workers", [0, -1, 1.5, True])
def test_run_on_threads_needs_a_worker(workers):
    with pytest.raises(ValueError, match="workers"):
        run_on_threads([], workers=workers)


def test_validate_stops_on_its_cancel_flag(three_speed_deck, tmp_path):
    measured = tmp_path / "slow.csv"
    measured.write_text("speed_hz,power_w\n0.01,100\n2,100\n")
    cancel = threading.Event()
    timer = threading.Timer(0.5, cancel.set)
    timer.start()
    try:
        with pytest.raises(Cancelled):
            validate(Deck.read(three_speed_deck), measured, threads=2, cancel=cancel)
    finally:
        timer.join()


def test_validate_command_stops_on_ctrl_c_with_one_line(three_speed_deck, tmp_path):
    measured = tmp_path / "slow.csv"
    measured.write_text("speed_hz,power_w\n0.01,100\n")
    command = [str(STIRLING), "validate", str(three_speed_deck), str(measured), "--out", str(tmp_path / "out")]
    environment = {**COMMAND_ENVIRONMENT, "OPENBLAS_NUM_THREADS": "1"}
    process = subprocess.Popen(
        command,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        # Ctrl-C once a worker thread runs the simulation.
        while process.poll() is None and len(os.listdir(f"/proc/{process.pid}/task")) < 2:
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    done = subprocess.CompletedProcess(command, process.returncode, out, err)
    assert_one_line_failure(done, 130, "interrupted")


# -- numbers and speeds as typed ---------------------------------------------------


@pytest.mark.parametrize(
    "text, hz",
    [
        ("41.67", 41.67),
        (" 2e1 ", 20.0),
        ("2500rpm", 2500 / 60),
        ("150 RPM", 2.5),
        ("3Hz", 3.0),
        ("٣", None),  # an Arabic-Indic digit
        ("１００", None),  # full-width digits
        ("1_0", None),
        ("nan", None),
        ("inf", None),
        ("0x10", None),
        ("1e", None),
        ("5 m/s", None),
    ],
)
def test_a_speed_is_an_ascii_decimal_of_hz_or_rpm(text, hz):
    from stirling_sim.cli.speeds import speed_argument

    if hz is None:
        with pytest.raises(argparse.ArgumentTypeError, match="expected a speed in Hz"):
            speed_argument(text)
    else:
        assert speed_argument(text) == hz


@pytest.mark.parametrize(
    "speeds, words",
    [
        ([5e-324], "too slow"),
        ([1e-4], "too slow"),
        ([0.0004], "too slow"),
        ([500.0000001], "at most 500 Hz"),
    ],
)
def test_simulate_refuses_a_speed_it_cannot_step_through(three_speed_deck, speeds, words, monkeypatch):
    from stirling_sim.model import simulation

    monkeypatch.setattr(simulation._core, "simulate", lambda *args: pytest.fail("the run started"))
    with pytest.raises(ValueError, match=words):
        simulate(Deck.read(three_speed_deck), speeds=speeds)


def test_the_slowest_speed_is_still_taken():
    from stirling_sim.model.simulation import MIN_SPEED_HZ, check_speeds

    assert check_speeds([MIN_SPEED_HZ, 500]) == [MIN_SPEED_HZ, 500.0]


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["--speed", "٣"], "expected a speed in Hz"),
        (["--speed", "1_0"], "expected a speed in Hz"),
        (["--speed", "5e-324"], "--speed 5e-324 Hz is too slow"),
        (["--speed", "0.01rpm"], "--speed 0.01rpm is too slow"),
        (["--speed", "120rpm", "2"], "--speed 2 Hz is given twice"),
        # A speed in rpm typed as Hz is told so, as a measurements file's speed_hz column is.
        (["--speed", "600"], "--speed 600 Hz is not a speed above 0 and at most 500 Hz; as rpm it would be 10 Hz: type 600rpm"),
        (["--speed", "30", "2.5e3"], "as rpm it would be 41.6667 Hz: type 2.5e3rpm"),
        (["--speed", "1e6"], "--speed 1e6 Hz is not a speed above 0 and at most 500 Hz\n"),  # nor as rpm
        # The shell's two words of an unquoted "2500 rpm".
        (["--speed", "2500", "rpm"], "'rpm' is a unit on its own: write it against its number, as in 2500rpm, or quote"),
        (["--speed", "30", "Hz"], "'Hz' is a unit on its own"),
    ],
)
def test_run_refuses_a_wrong_speed_in_one_line(three_speed_deck, tmp_path, arguments, words):
    done = subprocess.run(
        [str(STIRLING), "run", str(three_speed_deck), "--out", str(tmp_path), *arguments],
        env=COMMAND_ENVIRONMENT,
        capture_output=True,
        text=True,
        check=False,
    )
    assert_one_line_failure(done, 2, words)
    assert not list(tmp_path.iterdir())


def test_run_takes_rpm_and_shows_it_beside_hz_with_the_decks_own_name(three_speed_deck, tmp_path):
    # A deck whose name is not UTF-8 is printed with its own bytes.
    deck = os.fsencode(tmp_path) + b"/r\xe9glage.deck"
    shutil.copyfile(three_speed_deck, deck)
    done = subprocess.run(
        [str(STIRLING).encode(), b"run", deck, b"--speed", b"120rpm", b"--out", os.fsencode(tmp_path / "out")],
        env=COMMAND_ENVIRONMENT,
        capture_output=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(b"r\xe9glage at 1 chosen speed")
    assert lines[1].split()[:4] == [b"speed", b"(Hz)", b"speed", b"(rpm)"]
    assert lines[2].split()[:2] == [b"2", b"120"]


# -- measurements files ----------------------------------------------------------


@pytest.mark.parametrize(
    "data, line, column, words",
    [
        ("speed_hz,power_w\n٣,100\n", 2, "speed_hz", "'٣' is not a number"),
        ("speed_hz,power_w\n5,１０\n", 2, "power_w", "'１０' is not a number"),
        ("speed_hz,power_w\n5e-324,100\n", 2, "speed_hz", "too slow"),
        ("speed_rpm,power_w\n0.001,100\n", 2, "speed_rpm", "0.001 rpm (1.66667e-05 Hz) is too slow"),
        ("speed_rpm,power_w\n30001,100\n", 2, "speed_rpm", "at most 500 Hz"),
        ("speed_hz,speed_rpm,power_w\n5,300,1\n", 1, None, "both speed_hz and speed_rpm"),
        ("speed_rpm,power_w\n,1\n", 2, "speed_rpm", "needs its speed in rpm"),
    ],
)
def test_measured_numbers_are_ascii_decimals_and_speeds_fit(tmp_path, data, line, column, words):
    path = tmp_path / "m.csv"
    path.write_text(data, encoding="utf-8")
    with pytest.raises(MeasuredError) as caught:
        read_measured(path)
    assert (caught.value.line, caught.value.column) == (line, column)
    assert words in caught.value.reason


def test_speeds_in_rpm_read_as_hz(tmp_path):
    path = tmp_path / "m.csv"
    path.write_text("point,speed_rpm,power_w\na,2500,100\nb,60,5\n")
    table = read_measured(path)
    assert list(table.columns) == ["point", "speed_hz", "power_w"]
    assert table["speed_hz"].tolist() == [2500 / 60, 1.0]


@pytest.mark.parametrize(
    "name",
    [b"missing.csv", b"caf\xe9/missing.csv", "nul\0.csv", b"nul\0.csv", b"."],
    ids=["bytes", "non-UTF-8 bytes", "NUL in text", "NUL in bytes", "a folder"],
)
def test_every_bytes_or_odd_name_is_a_measured_error(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(MeasuredError, match="cannot be read") as caught:
        read_measured(name)
    assert isinstance(caught.value.path, str)
    assert os.fsencode(caught.value.path) == (name if isinstance(name, bytes) else name.encode())


def test_a_bytes_name_reads_like_its_text(tmp_path):
    path = tmp_path / "r\xe9sultats.csv"
    path.write_text("speed_hz,power_w\n5,1\n")
    pd.testing.assert_frame_equal(read_measured(os.fsencode(path)), read_measured(path))


# A file read in chunks of 3 records: blank lines, rows of blank cells and a
# record over two lines fall on the chunks' edges.
CHUNKED = (
    "point,speed_hz,mean_pressure,power_w,heater_power_w\n"
    "a,1,,10,\n"
    "\n"
    "b,2,2e5,,20\n"
    ",,,,\n"
    '"c\nc",3,,30,31\n'
    "d,4,3e5,40,\n"
    " , , , , \n"
    "e,5,,50,\n"
)


@pytest.mark.parametrize("chunk", [1, 2, 3, 4, 65536])
def test_a_file_read_in_chunks_gives_the_same_table(tmp_path, monkeypatch, chunk):
    from stirling_sim.files import measured

    path = tmp_path / "m.csv"
    path.write_text(CHUNKED)
    monkeypatch.setattr(measured, "CHUNK_RECORDS", chunk)
    table = read_measured(path)
    assert table["point"].tolist() == ["a", "b", "c\nc", "d", "e"]
    assert table["speed_hz"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    np.testing.assert_array_equal(table["mean_pressure"], [np.nan, 2e5, np.nan, 3e5, np.nan])
    np.testing.assert_array_equal(table["heater_power_w"], [np.nan, 20, 31, np.nan, np.nan])


@pytest.mark.parametrize("chunk", [1, 3, 65536])
@pytest.mark.parametrize(
    "tail, line, column, words",
    [
        ("f,6,,x,\n", 11, "power_w", "'x' is not a number"),
        ("f,6,,0,\n", 11, "power_w", "measured 0"),
        ("f,6,1.2345678901234567e-300,1,\n", 11, "mean_pressure", "21-column field"),
        ('f,x,,1,\n"g,7,,1,\n', 11, "speed_hz", "'x' is not a number"),  # before a broken record
        ('"g,7,,1,\n', 11, None, "not a CSV record"),
        ("f,6,,,\n", 11, None, "no measured value"),
        ("f,6\n", 11, None, "has 2 cells"),
    ],
)
def test_the_first_fault_is_named_wherever_the_chunks_end(tmp_path, monkeypatch, chunk, tail, line, column, words):
    from stirling_sim.files import measured

    path = tmp_path / "m.csv"
    path.write_text(CHUNKED + tail)
    monkeypatch.setattr(measured, "CHUNK_RECORDS", chunk)
    with pytest.raises(MeasuredError) as caught:
        read_measured(path)
    assert (caught.value.line, caught.value.column) == (line, column)
    assert words in caught.value.reason


def test_a_file_too_large_for_memory_is_one_measured_error(tmp_path, monkeypatch):
    from stirling_sim.files import measured

    def no_memory(*_args):
        raise MemoryError

    path = tmp_path / "m.csv"
    path.write_text(CHUNKED)
    monkeypatch.setattr(measured, "_floats", no_memory)
    with pytest.raises(MeasuredError, match="too large to read into memory"):
        read_measured(path)


# -- what validate says -----------------------------------------------------------


@pytest.mark.parametrize(
    "errors, points, largest, at",
    [
        ([np.nan, np.nan], 0, np.nan, None),
        ([np.nan, -5.0, 2.0], 2, 5.0, 1),
        ([-np.inf, 5.0], 2, np.inf, 0),  # a measured value next to 0
    ],
)
def test_error_summary_keeps_an_infinite_error(errors, points, largest, at):
    from stirling_sim.model.validation import error_summary

    summary = error_summary("power_w", errors)
    assert (summary.points, summary.largest_at) == (points, at)
    np.testing.assert_equal(summary.largest_abs_pct, largest)


def test_validate_says_when_an_error_is_too_large_for_a_number(three_speed_deck, tmp_path):
    measured = tmp_path / "tiny.csv"
    measured.write_text("speed_hz,power_w\n2,5e-324\n")
    done = subprocess.run(
        [str(STIRLING), "validate", str(three_speed_deck), str(measured), "--out", str(tmp_path / "out")],
        env=COMMAND_ENVIRONMENT,
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert "power_w: 1 point; the relative error at 2 Hz (120 rpm) is too large for a number" in done.stdout
    assert "no point with a prediction" not in done.stdout


def test_run_without_tqdm_names_the_package_and_goes_on(monkeypatch, capsys):
    from stirling_sim.cli import common

    monkeypatch.setitem(sys.modules, "tqdm", None)
    progress, close = common.progress_bar(True)
    close()
    assert progress is None
    assert capsys.readouterr().err == "stirling: no progress bar: the tqdm package (python3-tqdm) is not installed\n"


@pytest.mark.parametrize("speed", ["5e-324", "1e-4"])
def test_a_study_refuses_a_speed_too_slow_to_step_through(three_speed_deck, tmp_path, speed):
    from stirling_sim.study import StudyError, read_study

    shutil.copyfile(three_speed_deck, tmp_path / "base.deck")
    path = tmp_path / "study.toml"
    path.write_text(f'base = "base.deck"\nobjective = "power_at_speed"\nspeed_hz = {speed}\n[grid]\nphase_angle = [90.0]\n')
    with pytest.raises(StudyError, match="too slow") as caught:
        read_study(path)
    assert caught.value.key == "speed_hz"


@pytest.mark.parametrize("text, value", [("2", 2), (" +3 ", 3), ("٣", None), ("1_0", None), ("２", None), ("0", None)])
def test_a_thread_count_is_ascii_digits(text, value):
    from stirling_sim.cli.common import positive_int

    if value is None:
        with pytest.raises(argparse.ArgumentTypeError):
            positive_int(text)
    else:
        assert positive_int(text) == value


@pytest.mark.parametrize("chunk", [1, 2, 65536])
@pytest.mark.parametrize(
    "line_end, inside", [("\r\n", "\r\n"), ("\n", "\r\n"), ("\r\n", "\r"), ("\r", "\n")], ids=["crlf", "lf", "cr-in", "cr"]
)
def test_lines_are_counted_over_quoted_line_breaks_as_an_editor_counts_them(tmp_path, monkeypatch, chunk, line_end, inside):
    from stirling_sim.files import measured

    rows = ["point,speed_hz,power_w", f'"a{inside}b{inside}c",1,10', "", "d,2,20", "e,3,x"]
    path = tmp_path / "m.csv"
    path.write_bytes(line_end.join(rows).encode() + line_end.encode())
    monkeypatch.setattr(measured, "CHUNK_RECORDS", chunk)
    with pytest.raises(MeasuredError) as caught:
        read_measured(path)
    assert (caught.value.line, caught.value.column) == (7, "power_w")
