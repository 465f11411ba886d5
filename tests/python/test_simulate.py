"""The sweep in process: the program's doubles, written back as the program's bytes."""

from __future__ import annotations

import math
import os
import signal
import threading

import numpy as np
import pytest
from conftest import EXAMPLES

from stirling_sim import CYCLE_COLUMNS, SPEED_TABLE_COLUMNS, SUMMARY_COLUMNS, Deck, cpu_count, read_results, simulate
from stirling_sim.model.workers import Cancelled


@pytest.mark.parametrize(
    "deck_name",
    ["examples/helium-engine.deck", "examples/air-engine.deck", "nan"],
)
def test_written_report_equals_the_programs_byte_for_byte(tmp_path, program_report, nan_deck, deck_name):
    deck_path = nan_deck if deck_name == "nan" else EXAMPLES.parent / deck_name
    program = program_report(deck_path)
    run = simulate(Deck.read(deck_path))
    run.write_results(tmp_path / "results")
    assert (tmp_path / "results").read_bytes() == program.results
    # The program's notices, one per line, are the run's.
    assert [f"stirling-sim: {n}" for n in run.notices] == program.stderr.decode().splitlines()


def test_nan_deck_reports_its_unsettled_speed(nan_deck):
    run = simulate(Deck.read(nan_deck), threads=1)
    assert run.unsettled_speeds == [1.0]
    assert "did not settle" in run.notices[0]
    assert np.isnan(run.speed_table["power_w"].iloc[0])


@pytest.mark.several_cpus
def test_tests_of_threads_have_every_cpu():
    # Otherwise the tests below would run on one thread and prove nothing.
    from conftest import EVERY_CPU

    assert cpu_count() == max(len(EVERY_CPU), 1)


@pytest.mark.several_cpus
def test_one_thread_gives_the_same_doubles_as_several(three_speed_deck):
    deck = Deck.read(three_speed_deck)
    one, two = simulate(deck, threads=1), simulate(deck, threads=2)
    for table in ("speed_table", "summaries", "cycles"):
        np.testing.assert_array_equal(getattr(one, table).to_numpy(), getattr(two, table).to_numpy())
    assert one.engine == two.engine


def test_run_tables_have_the_reports_shape(three_speed_run):
    run = three_speed_run
    assert list(run.speed_table.columns) == list(SPEED_TABLE_COLUMNS)
    assert list(run.summaries.columns) == list(SUMMARY_COLUMNS)
    assert list(run.cycles.columns) == ["speed_hz", *CYCLE_COLUMNS]
    assert run.speed_table["speed_hz"].tolist() == [1.0, 2.0, 3.0]
    cycle = run.cycle(2)
    assert list(cycle.columns) == list(CYCLE_COLUMNS) and len(cycle) == 361
    assert cycle["crank_angle_deg"].iloc[-1] == pytest.approx(360.0, abs=0.5)
    # The speed table's power and the summary's are the same doubles.
    np.testing.assert_array_equal(run.speed_table["power_w"], run.summaries["power_w"])
    assert run.engine.compression_ratio == run.engine.max_volume_m3 / run.engine.min_volume_m3
    with pytest.raises(KeyError, match="speeds 1 to 3 Hz"):
        run.cycle(4)


def test_simulate_releases_the_gil(three_speed_deck):
    # Another Python thread keeps running while a sweep is under way.
    deck = Deck.read(three_speed_deck)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    ticker = threading.Thread(target=count)
    ticker.start()
    try:
        simulate(deck, threads=1)
    finally:
        stop.set()
        ticker.join()
    assert len(ticks) > 10


@pytest.mark.several_cpus
def test_progress_reports_each_speed_in_order_and_can_stop_the_sweep(three_speed_deck):
    seen = []
    run = simulate(Deck.read(three_speed_deck), threads=2, progress=lambda hz, w: seen.append((hz, w)))
    assert seen == list(zip(run.speed_table["speed_hz"], run.speed_table["power_w"]))

    class Stop(Exception):
        pass

    def stop_at_two(hz, _w):
        if hz == 2:
            raise Stop

    with pytest.raises(Stop):
        simulate(Deck.read(EXAMPLES / "helium-engine.deck"), threads=2, progress=stop_at_two)


@pytest.mark.several_cpus
@pytest.mark.parametrize(
    "kwargs",
    [{"threads": 2}, {"speeds": [0.01], "threads": 1}],
    ids=["sweep", "one slow chosen speed"],
)
def test_ctrl_c_ends_the_run_with_keyboard_interrupt(kwargs):
    # The signal arrives long before the run could end. The sweep notices it
    # between speeds; at 0.01 Hz a cycle is 100 million steps and the speed
    # needs many, so only a look for Ctrl-C while it runs ends it.
    deck = Deck.read(EXAMPLES / "helium-engine.deck")
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            simulate(deck, **kwargs)
    finally:
        timer.join()


@pytest.mark.several_cpus
def test_a_sweep_looks_for_its_cancel_while_its_first_speed_runs():
    # 1 Hz, a million steps a cycle and hundreds of milliseconds of work, is
    # the sweep's longest speed. Looked at only between speeds, the flag
    # would be asked twice before the first speed is done (once before the
    # run, once as 1 Hz ends); looked at every 0.1 s while the speeds run,
    # more often. It is set once the first speed is done, to end the run.
    looks: list[bool] = []
    looks_at_first_speed: list[int] = []

    class CountingFlag:
        def is_set(self) -> bool:
            looks.append(True)
            return bool(looks_at_first_speed)

    with pytest.raises(Cancelled):
        simulate(Deck.read(EXAMPLES / "helium-engine.deck"), threads=2, cancel=CountingFlag(),
                 progress=lambda _hz, _w: looks_at_first_speed.append(len(looks)))
    assert looks_at_first_speed[0] > 2


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, np.bool_(True), "2", np.float64(2.0)])
def test_threads_must_be_a_positive_whole_number(three_speed_deck, threads):
    with pytest.raises(ValueError, match="threads"):
        simulate(Deck.read(three_speed_deck), threads=threads)


@pytest.mark.several_cpus
@pytest.mark.parametrize("threads", [np.int64(2), 2**31, 3_000_000_000])
def test_any_positive_whole_thread_count_is_taken_and_capped(three_speed_deck, three_speed_run, threads):
    # Capped at the threads that can help; the numbers are one thread's.
    run = simulate(Deck.read(three_speed_deck), threads=threads)
    for table in ("speed_table", "summaries", "cycles"):
        np.testing.assert_array_equal(getattr(run, table).to_numpy(), getattr(three_speed_run, table).to_numpy())


# -- chosen speeds ------------------------------------------------------------


@pytest.fixture(scope="module")
def example_sweep():
    """Each example deck and its whole sweep, simulated once per module."""
    done: dict[str, tuple[Deck, object]] = {}

    def sweep(name: str):
        if name not in done:
            deck = Deck.read(EXAMPLES / name)
            done[name] = (deck, simulate(deck))
        return done[name]

    return sweep


def bits(frame) -> np.ndarray:
    return frame.to_numpy(dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("deck_name, last_speed", [("helium-engine.deck", 241), ("air-engine.deck", 215)])
def test_chosen_whole_speeds_give_the_sweeps_values_bit_for_bit(example_sweep, deck_name, last_speed):
    deck, sweep = example_sweep(deck_name)
    assert sweep.speeds[-1] == last_speed
    speeds = [last_speed, 1, (last_speed + 1) // 2]  # the last, the first and a middle speed, out of order
    chosen = simulate(deck, speeds=speeds)
    assert (chosen.is_sweep, sweep.is_sweep) == (False, True)
    assert chosen.speeds.tolist() == sorted(speeds)
    for speed in speeds:
        for table in ("speed_table", "summaries"):
            mine, theirs = getattr(chosen, table), getattr(sweep, table)
            np.testing.assert_array_equal(
                bits(mine[mine["speed_hz"] == speed]), bits(theirs[theirs["speed_hz"] == speed]), err_msg=table
            )
        np.testing.assert_array_equal(bits(chosen.cycle(speed)), bits(sweep.cycle(speed)))
    # The fastest speed chosen is the sweep's last: the engine report is the sweep's.
    assert chosen.engine == sweep.engine
    assert chosen.notices == []


@pytest.mark.parametrize("deck_name", ["helium-engine.deck", "air-engine.deck"])
def test_a_fractional_speed_gives_a_whole_cycle_between_its_whole_neighbours(example_sweep, deck_name):
    deck, sweep = example_sweep(deck_name)
    run = simulate(deck, speeds=np.array([41.67]))  # 2500 rpm
    rows = run.cycle(41.67)
    assert len(rows) == 361
    assert rows["crank_angle_deg"].iloc[0] < 1.0
    assert 360.0 <= rows["crank_angle_deg"].iloc[-1] < 360.0 + 41.67 * 360 * 1e-6 + 1e-9
    assert np.isfinite(run.summaries.to_numpy()).all() and np.isfinite(rows.to_numpy()).all()
    table = sweep.speed_table.set_index("speed_hz")
    for column in ("power_w", "torque_nm", "efficiency_pct"):
        low, high = sorted(table.loc[[41.0, 42.0], column])
        assert low < run.speed_table[column].iloc[0] < high, column
    assert run.engine.gas_mass_kg == sweep.engine.gas_mass_kg


def never_called(speed, power):
    raise AssertionError("a speed was simulated")


@pytest.mark.parametrize(
    "speeds, named",
    [
        ([0], "0 Hz"),
        ([100, -1.5], "-1.5 Hz"),
        ([500.001], "500.001 Hz"),
        ([math.nan], "nan Hz"),
        ([math.inf], "inf Hz"),
        ([-math.inf], "-inf Hz"),
        ([10**400], "1000000"),
        (["100"], "'100' is not a speed"),
        ([None], "None is not a speed"),
        ([True], "True is not a speed"),
        ([np.bool_(True)], "True is not a speed"),
        ([[1, 2]], "[1, 2] is not a speed"),
        ([100, 100.0], "100.0 Hz is given twice"),
        ([np.float64(2), 2], "2 Hz is given twice"),
        ([], "speeds is empty"),
        ("100", "not '100'"),
        (100, "not 100"),
        (np.array(5.0), "not array(5.)"),
    ],
)
def test_chosen_speeds_outside_the_range_or_not_numbers_are_refused_before_anything_runs(
    three_speed_deck, speeds, named
):
    with pytest.raises(ValueError) as caught:
        simulate(Deck.read(three_speed_deck), speeds=speeds, progress=never_called)
    assert named in str(caught.value)


@pytest.mark.parametrize(
    "speeds",
    [[2.5, 1], np.array([1.0, 2.5]), (s for s in (np.float32(2.5), np.int64(1)))],
    ids=["list", "numpy array", "generator of numpy scalars"],
)
def test_chosen_speeds_take_any_iterable_of_numbers_and_come_back_ascending(three_speed_deck, three_speed_run, speeds):
    seen = []
    run = simulate(Deck.read(three_speed_deck), speeds=speeds, progress=lambda hz, w: seen.append((hz, w)))
    assert run.speeds.tolist() == [1.0, 2.5]
    assert sorted(seen) == list(zip(run.speed_table["speed_hz"], run.speed_table["power_w"]))
    np.testing.assert_array_equal(bits(run.cycle(1)), bits(three_speed_run.cycle(1)))
    assert run.cycles["speed_hz"].unique().tolist() == [1.0, 2.5]
    assert len(run.cycles) == 2 * 361


def test_a_chosen_speed_run_is_no_results_report_but_exports_its_tables(three_speed_deck, tmp_path):
    run = simulate(Deck.read(three_speed_deck), speeds=[2.5])
    with pytest.raises(ValueError, match="a results report holds a whole sweep"):
        run.write_results(tmp_path / "results")
    assert not (tmp_path / "results").exists()
    written = run.to_csv(tmp_path / "csv")
    assert [p.name for p in written] == ["speed_table.csv", "summaries.csv", "cycles.csv", "engine.csv"]
    assert (tmp_path / "csv" / "speed_table.csv").read_text().splitlines()[1].startswith("2.5,")
    assert run.peak["speed_hz"] == 2.5


@pytest.mark.parametrize(
    "speed, error, message",
    [
        ("5", TypeError, "not '5'"),
        (None, TypeError, "not None"),
        (True, TypeError, "not True"),
        (np.bool_(False), TypeError, "not False"),
        (4, KeyError, "no speed 4 Hz in this run; it has speeds 1 to 3 Hz"),
        (2.5, KeyError, "no speed 2.5 Hz"),
        (math.nan, KeyError, "no speed nan Hz"),
    ],
)
@pytest.mark.parametrize("method", ["cycle", "summary", "only"])
def test_cycle_takes_a_simulated_speed_as_a_number(three_speed_run, method, speed, error, message):
    ask = getattr(three_speed_run, method)
    with pytest.raises(error, match=message):
        ask([1.0, speed]) if method == "only" else ask(speed)


def test_summary_is_one_speeds_row_and_only_keeps_the_speeds_asked_for(three_speed_run):
    run = three_speed_run
    summary = run.summary(np.int64(2))
    assert list(summary.index) == list(SUMMARY_COLUMNS) and summary.equals(run.summaries.iloc[1])
    part = run.only([3, 1.0, 3])
    assert part.speeds.tolist() == [1.0, 3.0] and not part.is_sweep and part.engine == run.engine
    assert part.speed_table.equals(run.speed_table.iloc[[0, 2]].reset_index(drop=True))
    assert part.summary(3).equals(run.summary(3)) and part.cycle(1).equals(run.cycle(1))
    assert len(part.cycles) == len(run.cycle(1)) + len(run.cycle(3))
    # Every speed of a sweep is the sweep still; no speed at all is no run.
    assert run.only(run.speeds).is_sweep
    with pytest.raises(ValueError, match="one speed or more"):
        run.only([])
    with pytest.raises(KeyError, match="no speeds 4, 5 Hz in this run; it has speeds 1 to 3 Hz"):
        run.only([5, 1, 4])


def test_only_keeps_the_overflowed_fields_of_its_speeds(overflowed_report):
    run = read_results(overflowed_report)
    by_speed = {o.speed_hz for o in run.overflowed}
    assert by_speed == {2.0, 3.0}
    assert {o.speed_hz for o in run.only([2]).overflowed} == {2.0}
    assert run.only([1]).overflowed == [] and run.only([1]).source == run.source


def test_cycle_takes_numpy_numbers(three_speed_run):
    expected = three_speed_run.cycle(2)
    for speed in (np.int64(2), np.float64(2.0), 2.0):
        assert three_speed_run.cycle(speed).equals(expected)
