"""Many decks' chosen speeds in one call: each item's Run is what simulate
gives for it alone, an item that cannot run holds only its own error, and a
cancel stops every simulation within moments."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest
from conftest import EXAMPLES, FIXTURE_DECKS

from stirling_sim import Deck, simulate, simulate_many
from stirling_sim.model.simulation import SimulationStream
from stirling_sim.model.workers import Cancelled

TABLES = ("speed_table", "summaries", "cycles")


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal bit for bit, every NaN taken as the same: no output tells NaNs apart."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    return np.where(np.isnan(a), 0.0, a).tobytes() == np.where(np.isnan(b), 0.0, b).tobytes()


def assert_same_run(many, alone) -> None:
    for table in TABLES:
        assert list(getattr(many, table).columns) == list(getattr(alone, table).columns)
        assert same_bits(getattr(many, table).to_numpy(), getattr(alone, table).to_numpy()), table
    assert same_bits(list(many.engine.as_dict().values()), list(alone.engine.as_dict().values()))
    assert (many.notices, many.unsettled_speeds, many.is_sweep) == (alone.notices, alone.unsettled_speeds, False)


@pytest.fixture(scope="module")
def mixed_items(nan_deck) -> dict[str, tuple[Deck, list[float]]]:
    helium = Deck.read(EXAMPLES / "helium-engine.deck")
    return {
        "two speeds, given out of order": (helium, [100.0, 41.67]),
        # No power at 1 Hz: its sweep ends after the first speed.
        "a deck whose sweep ends early": (Deck.read(FIXTURE_DECKS / "warm-heater-helium.deck"), [60.0]),
        # NaN from the first step: the cycle does not settle (its measure is NaN).
        "a NaN deck that does not settle": (Deck.read(nan_deck), [50.0]),
        # A cycle 30 times as long as the helium engine's at 100 Hz: it ends long after the others.
        "a slow speed that finishes last": (Deck.read(FIXTURE_DECKS / "three-speed-air.deck"), [3.0]),
        "the same deck again, changed": (helium.replace(phase_angle=100.0), [100.0]),
    }


@pytest.fixture(scope="module")
def runs_alone(mixed_items):
    return {name: simulate(deck, speeds=speeds, threads=1) for name, (deck, speeds) in mixed_items.items()}


@pytest.mark.several_cpus
@pytest.mark.parametrize("threads", [1, 2])
def test_each_item_is_bit_for_bit_its_run_alone(mixed_items, runs_alone, threads):
    many = simulate_many(mixed_items.values(), threads=threads)
    assert len(many) == len(mixed_items)
    for name, run in zip(mixed_items, many):
        assert isinstance(run, type(runs_alone[name])), name
        assert run.deck is mixed_items[name][0]
        assert_same_run(run, runs_alone[name])
    # The cases are what their names say.
    assert runs_alone["a deck whose sweep ends early"].speed_table["power_w"].iloc[0] < 0
    assert runs_alone["a NaN deck that does not settle"].unsettled_speeds == [50.0]
    assert runs_alone["two speeds, given out of order"].speeds.tolist() == [41.67, 100.0]


@pytest.mark.several_cpus
@pytest.mark.parametrize("threads", [1, 2])
def test_a_stream_gives_each_item_added_while_others_run_its_run_alone(mixed_items, runs_alone, threads):
    # Two items first; each one that ends lets the next in, so items join
    # lanes that others are still stepping in.
    names = list(mixed_items)
    runs = {}
    with SimulationStream(threads=threads, passes=2) as stream:
        owners = {stream.add(*mixed_items[name]): name for name in names[:2]}
        waiting = names[2:]
        while stream.busy:
            for ticket, run in stream.finished():
                runs[owners.pop(ticket)] = run
                if waiting:
                    name = waiting.pop(0)
                    owners[stream.add(*mixed_items[name])] = name
        with pytest.raises(ValueError, match="given twice"):
            stream.add(mixed_items[names[0]][0], [41.67, 41.67])
    assert sorted(runs) == sorted(names)
    for name, run in runs.items():
        assert run.deck is mixed_items[name][0]
        assert_same_run(run, runs_alone[name])


def test_leaving_a_stream_stops_what_it_runs_within_moments():
    # A cycle at 0.01 Hz is 100 million steps: only the stop ends it.
    helium = Deck.read(EXAMPLES / "helium-engine.deck")
    start = time.monotonic()
    with SimulationStream(threads=1) as stream:
        stream.add(helium, [0.01])
        assert stream.finished() == [] and stream.busy
    assert time.monotonic() - start < 2.0
    with pytest.raises(ValueError, match="closed"):
        stream.add(helium, [0.01])


@pytest.mark.parametrize(
    "passes, refused",
    [
        (10**30, None),  # more than the core counts: as many as can help, as threads are taken
        (np.int64(3), None),
        (0, None),
        (-1, "passes must be a whole number of 0 or more, not -1"),
        (2.5, "passes must be a whole number of 0 or more, not 2.5"),
        (True, "not True"),
    ],
)
def test_a_stream_takes_any_whole_number_of_passes_and_refuses_the_rest_with_a_value_error(three_speed_deck, passes, refused):
    if refused is not None:
        with pytest.raises(ValueError, match=refused):
            SimulationStream(threads=1, passes=passes)
        return
    deck = Deck.read(three_speed_deck)
    with SimulationStream(threads=1, passes=passes) as stream:
        stream.add(deck, [2.0])
        while stream.busy:
            for _, run in stream.finished():
                assert_same_run(run, simulate(deck, speeds=[2.0], threads=1))


# Items that cannot run, each beside the same good one.
BAD_ITEMS = {
    "not a deck": lambda deck: ("helium-engine.deck", [100.0]),
    "a speed of 0": lambda deck: (deck, [100.0, 0]),
    "a speed given twice": lambda deck: (deck, [100, 100.0]),
    "a speed that is not a number": lambda deck: (deck, ["100"]),
    "no speeds at all": lambda deck: (deck, []),
}


@pytest.fixture(scope="module")
def with_bad_items():
    deck = Deck.read(EXAMPLES / "helium-engine.deck")
    items = [(deck, [100.0])] + [make(deck) for make in BAD_ITEMS.values()] + [(deck, [100.0])]
    return items, simulate_many(items, threads=1)


@pytest.mark.parametrize("case", list(BAD_ITEMS))
def test_an_item_that_cannot_run_holds_the_error_simulate_raises(with_bad_items, case):
    items, results = with_bad_items
    index = 1 + list(BAD_ITEMS).index(case)
    deck, speeds = items[index]
    with pytest.raises(Exception) as alone:
        simulate(deck, speeds=speeds)
    error = results[index]
    assert type(error) is type(alone.value) and str(error) == str(alone.value)
    # The good items on either side are untouched.
    first, last = results[0], results[-1]
    assert_same_run(first, simulate(items[0][0], speeds=[100.0], threads=1))
    assert_same_run(last, first)


def test_an_item_without_speeds_is_refused_as_no_sweep():
    deck = Deck.read(EXAMPLES / "helium-engine.deck")
    (error,) = simulate_many([(deck, None)])
    assert isinstance(error, ValueError) and "item 0 has no speeds" in str(error) and "simulate" in str(error)


@pytest.mark.parametrize("item", [Deck.read(EXAMPLES / "helium-engine.deck"), (1, 2, 3), 5])
def test_an_item_that_is_not_a_pair_is_refused_before_anything_runs(item):
    deck = Deck.read(EXAMPLES / "helium-engine.deck")
    with pytest.raises(TypeError, match="item 1 is not a pair"):
        simulate_many([(deck, [0.01]), item])


def test_no_items_no_runs():
    assert simulate_many([]) == []


@pytest.mark.several_cpus
@pytest.mark.parametrize("threads", [1, 2])
def test_cancel_stops_every_simulation_within_moments(threads):
    # Eight speeds of 0.01 Hz, whose cycle is 100 million steps: every lane
    # of both threads is busy and none could end on its own for minutes.
    helium = Deck.read(EXAMPLES / "helium-engine.deck")
    items = [(helium.replace(phase_angle=80.0 + i), [0.01]) for i in range(8)]
    cancel = threading.Event()
    timer = threading.Timer(0.2, cancel.set)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(Cancelled):
            simulate_many(items, threads=threads, cancel=cancel)
    finally:
        timer.join()
    assert time.monotonic() - start < 3.0


def test_a_cancel_set_before_the_call_runs_nothing():
    cancel = threading.Event()
    cancel.set()
    with pytest.raises(Cancelled):
        simulate_many([(Deck.read(EXAMPLES / "helium-engine.deck"), [0.01])], cancel=cancel)
