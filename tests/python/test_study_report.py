"""What a finished study says of its best: how far a peak taken at the
speeds simulated may lie below the true one, the variants it does not tell
apart from the best (printed, noted and dashed on objective.png), and an
objective figure that has nothing to draw saying why."""

from __future__ import annotations

import csv
import io
import math

import pytest
from conftest import FIXTURE_DECKS
from test_study import rows, stirling, write_study

from stirling_sim.figures.notes import notes, warnings
from stirling_sim.figures.study import objective_figure
from stirling_sim.study import read_study, variant_id
from stirling_sim.study.ledger import Record
from stirling_sim.study.resolution import close_calls, close_line, close_note, shortfall

SPEEDS = [4.0, 8.0, 12.0, 16.0, 20.0]


def parabola(top: float, speeds=SPEEDS, peak: float = 100.0, bend: float = 2.0) -> list[float]:
    """A curve with its true top ``peak`` at speed ``top``, at ``speeds``."""
    return [peak - bend * (s - top) ** 2 for s in speeds]


# -- a peak of sampled speeds -------------------------------------------------------


@pytest.mark.parametrize(
    "speeds, top, spacing",
    [
        (SPEEDS, 10.3, 4.0),  # the true top between two speeds
        (SPEEDS, 12.0, 4.0),  # on a speed
        (SPEEDS, 13.9, 4.0),  # almost half-way to the next
        ([1.0, 11.0, 21.0, 30.0, 40.0], 20.0, 10.0),  # uneven: the larger of the two spacings
        ([20.0, 4.0, 16.0, 8.0, 12.0], 10.3, 4.0),  # in any order
    ],
)
def test_a_sampled_peak_lies_at_most_its_shortfall_below_the_true_top(speeds, top, spacing):
    found = shortfall(speeds, parabola(top, speeds))
    assert found is not None and found.spacing_hz == spacing
    # A parabola's bend, over half the spacing either side: the bound itself.
    assert found.value == pytest.approx(2.0 * (spacing / 2) ** 2)
    sampled = max(parabola(top, speeds))
    assert 0 <= 100.0 - sampled <= found.value


@pytest.mark.parametrize(
    "speeds, values",
    [
        (SPEEDS, parabola(2.0)),  # the top below the first speed: it may lie anywhere there
        (SPEEDS, parabola(25.0)),  # beyond the last
        ([4.0, 8.0], [1.0, 2.0]),  # too few speeds
        (SPEEDS, [math.nan, 1.0, 2.0, math.nan, math.nan]),  # too few numbers
    ],
)
def test_a_peak_at_an_end_of_its_speeds_has_no_bound(speeds, values):
    assert shortfall(speeds, values) is None


# -- the variants not told apart from the best -------------------------------------


def record(phase: float, top: float, peak: float, status: str = "ok") -> Record:
    """A variant of the three-speed grid whose speed table is a parabola
    sampled at SPEEDS, its objective the sampled peak."""
    values = {"phase_angle": phase}
    variant = variant_id(values)
    powers = parabola(top, peak=peak)
    table = io.StringIO()
    for speed, power in zip(SPEEDS, powers):
        csv.writer(table, lineterminator="\n").writerow([variant, speed, power, 10.0, 0.1, 1e5])
    objective = max(powers) if status == "ok" else math.nan
    return Record(variant, values, objective, status, "", table.getvalue() if status == "ok" else "", len(SPEEDS))


@pytest.fixture
def grid(tmp_path):
    """Three phase angles of the three-speed deck, whose own is 90°: the base deck's variant."""
    path = tmp_path / "g.toml"
    path.write_text(
        f'base = "{FIXTURE_DECKS / "three-speed-air.deck"}"\nobjective = "peak_power"\n\n'
        "[grid]\nphase_angle = [80.0, 90.0, 100.0]\n"
    )
    return read_study(path)


# Each variant's shortfall is 8 (a bend of 2, speeds 4 Hz apart), its
# sampled peak its true peak less 2 × 1.7² = 5.78 (its top at 10.3 Hz).
@pytest.mark.parametrize(
    "peaks, close",
    [
        ({80.0: 100.0, 90.0: 95.0, 100.0: 80.0}, {90.0: "the runner-up, which is the base deck"}),
        ({80.0: 100.0, 90.0: 85.0, 100.0: 97.0}, {100.0: "the runner-up"}),
        ({80.0: 100.0, 90.0: 99.0, 100.0: 99.5}, {100.0: "the runner-up", 90.0: "the base deck"}),
        ({80.0: 100.0, 90.0: 91.0, 100.0: 91.5}, {}),  # both more than 8 below
        ({80.0: 92.0, 90.0: 100.0, 100.0: 93.0}, {100.0: "the runner-up"}),  # the base deck is the best
    ],
)
def test_the_runner_up_and_the_base_deck_within_their_shortfall_are_not_told_apart(grid, peaks, close):
    records = [record(phase, 10.3, peak) for phase, peak in peaks.items()]
    best = max(records, key=lambda r: r.objective)
    calls = close_calls(grid, records, best)
    assert {c.record.values["phase_angle"]: c.role for c in calls} == close
    for call in calls:
        assert call.lead == pytest.approx(best.objective - call.record.objective) and call.shortfall.value == pytest.approx(8.0)


def test_the_command_line_and_the_figure_say_which_variants_are_not_told_apart(grid):
    records = [record(80.0, 10.3, 100.0), record(90.0, 10.3, 95.0), record(100.0, 10.3, 80.0)]
    calls = close_calls(grid, records, records[0])
    assert close_line(grid, calls) == (
        "The best variant is not told apart from the runner-up, which is the base deck (phase_angle = 90.0, "
        "5 W less): a peak taken at speeds 4 Hz apart may lie up to 8 W below the true one; "
        "compare them with power_at_speed"
    )
    fig = objective_figure(grid, records, records[0], calls)
    assert warnings(fig) == [close_note(grid, calls)]
    assert close_note(grid, calls).startswith("Dashed: not told apart from the best (the runner-up, which is the base deck, 5 W less)")
    ringed = [c for c in fig.axes[0].collections if c.get_label() == "not told apart"]
    assert len(ringed) == 1 and ringed[0].get_offsets().tolist() == [[90.0, pytest.approx(records[1].objective)]]


def test_an_objective_at_one_speed_tells_every_variant_apart(tmp_path):
    path = tmp_path / "one.toml"
    path.write_text(
        f'base = "{FIXTURE_DECKS / "three-speed-air.deck"}"\nobjective = "power_at_speed"\nspeed_hz = 2\n\n'
        "[grid]\nphase_angle = [80.0, 90.0]\n"
    )
    study = read_study(path)
    records = [record(80.0, 10.3, 100.0), record(90.0, 10.3, 99.9)]
    assert close_calls(study, records, records[0]) == []


def test_a_study_prints_the_variants_it_does_not_tell_apart_from_its_best(tmp_path):
    # A folder of three narrow-tube variants, each recorded with a speed
    # table of three speeds as a sweep would give (the real ones stop after
    # one), resumed: the report is made from what the folder holds.
    study_path = write_study(
        tmp_path, 'base = "narrow-tube-air.deck"\nobjective = "peak_power"\n\n[grid]\nphase_angle = [70.0, 90.0, 110.0]\n'
    )
    assert stirling(str(study_path), "--workers", "2").returncode == 0
    folder = tmp_path / "study"
    # Peaks at 2 Hz of 1 Hz spacing, each bend 1 W/Hz²: a shortfall of 0.25 W.
    peaks = {"70.0": 3.0, "90.0": 2.9, "110.0": 2.5}
    table = rows(folder)
    for row in table:
        row["objective"] = row["peak_power_w"] = repr(peaks[row["phase_angle"]])
        row["speeds"] = "3"
    speeds = [
        {"variant": row["variant"], "speed_hz": repr(s), "power_w": repr(peaks[row["phase_angle"]] - (s - 2.0) ** 2),
         "efficiency_pct": "10.0", "torque_nm": "0.1", "average_pressure_pa": "100000.0"}
        for row in table for s in (1.0, 2.0, 3.0)
    ]  # fmt: skip
    for name, content in (("variants.csv", table), ("speed_tables.csv", speeds)):
        with open(folder / name, "w", newline="") as file:
            writer = csv.DictWriter(file, list(content[0]), lineterminator="\n")
            writer.writeheader()
            writer.writerows(content)
    done = stirling(str(study_path), "--resume")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1].startswith(f"Best variant {table[0]['variant']}: peak indicated power (W) 3; phase_angle = 70.0")
    assert lines[2] == (
        "The best variant is not told apart from the runner-up, which is the base deck (phase_angle = 90.0, "
        "0.1 W less): a peak taken at speeds 1 Hz apart may lie up to 0.25 W below the true one; "
        "compare them with power_at_speed"
    )


# -- an objective figure with nothing to draw ----------------------------------------


@pytest.mark.parametrize(
    "heat_map, left_out",
    [(True, "Not drawn: 2 variants not settled, 1 variant failed"), (False, "Not drawn: 1 variant failed")],
    ids=["heat map", "one panel per value"],
)
def test_an_objective_figure_without_a_settled_variant_says_why_it_is_empty(tmp_path, heat_map, left_out):
    path = tmp_path / "g.toml"
    second = "mean_pressure = [101325.0, 200000.0]\n" if heat_map else ""
    path.write_text(
        f'base = "{FIXTURE_DECKS / "three-speed-air.deck"}"\nobjective = "peak_power"\n\n'
        f"[grid]\nphase_angle = [80.0, 90.0]\n{second}"
    )
    study = read_study(path)
    records = [Record(variant_id(v), dict(v), math.nan, "not-settled", "", "", 1) for v in study.mode.variants()]
    why = f"no variant settled with a number for the peak indicated power (W) ({len(records)} not settled)"
    fig = objective_figure(study, records, None, no_best=why)
    assert warnings(fig) == [f"Nothing to draw: {why}"]
    if not heat_map:
        ax = fig.axes[0]
        assert [t.get_text() for t in ax.texts] == ["no finite value to draw"]
        assert ax.get_xlim()[0] < 80.0 and ax.get_xlim()[1] > 90.0  # the values varied, not a span around 0
        assert ax.get_legend() is None

    # With something to draw, the figure says what it leaves out.
    first, last = records[0], records[-1]
    records[0] = Record(first.variant, first.values, 5.0, "ok", "", "", 1)
    records[-1] = Record(last.variant, last.values, math.nan, "failed", "", "", 0)
    fig = objective_figure(study, records, records[0])
    assert warnings(fig) == [] and notes(fig) == [left_out]


def test_the_objective_figure_calls_the_models_power_indicated_power(tmp_path):
    path = tmp_path / "g.toml"
    path.write_text(
        f'base = "{FIXTURE_DECKS / "three-speed-air.deck"}"\nobjective = "power_at_speed"\nspeed_hz = 2\n\n'
        "[grid]\nphase_angle = [80.0, 90.0]\n"
    )
    study = read_study(path)
    records = [Record(variant_id(v), dict(v), 1.0 + n, "ok", "", "", 1) for n, v in enumerate(study.mode.variants())]
    fig = objective_figure(study, records, records[-1])
    assert fig.axes[0].get_ylabel() == "Indicated power at 2 Hz, 120 rpm (W)"
    assert fig._suptitle.get_text() == "g: indicated power at 2 Hz, 120 rpm (W)"
