"""The sweep in process: the program's doubles, written back as the program's bytes."""

from __future__ import annotations

import os
import signal
import threading

import numpy as np
import pytest
from conftest import EXAMPLES

from stirling_sim import CYCLE_COLUMNS, SPEED_TABLE_COLUMNS, SUMMARY_COLUMNS, Deck, simulate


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


def test_ctrl_c_ends_the_sweep_with_keyboard_interrupt():
    # The signal arrives while the first speeds are being simulated, long
    # before the helium sweep could end; the sweep notices it between speeds.
    deck = Deck.read(EXAMPLES / "helium-engine.deck")
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            simulate(deck, threads=2)
    finally:
        timer.join()


@pytest.mark.parametrize("threads", [0, -1, 1.5, True])
def test_threads_must_be_a_positive_whole_number(three_speed_deck, threads):
    with pytest.raises(ValueError, match="threads"):
        simulate(Deck.read(three_speed_deck), threads=threads)
