"""Deck values that are likely mistakes: said in one line each by Deck.read
(a DeckWarning), the commands and the page; values outside the formulas'
domain refused where they are typed; runs showing what no engine does
carry one line saying so."""

from __future__ import annotations

import re
import subprocess
import warnings
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, EXAMPLES, STIRLING, assert_one_line_failure, write_deck_lines

from stirling_sim import Deck, DeckWarning, simulate
from stirling_sim.files.deck_values import DECK_VALUES, GROUPS
from stirling_sim.web.edits import EditRefused, apply_edit, checked_speed


def stirling(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), *args], cwd=cwd, capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


def read_quietly(path: Path) -> tuple[Deck, list[str]]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        deck = Deck.read(path)
    assert all(issubclass(w.category, DeckWarning) for w in caught)
    return deck, [str(w.message) for w in caught]


@pytest.mark.parametrize("deck", sorted(EXAMPLES.glob("*.deck")), ids=lambda p: p.name)
def test_the_example_engines_lie_inside_every_range(deck):
    _, said = read_quietly(deck)
    assert said == []


def test_the_page_groups_hold_every_value_once():
    grouped = [name for _, names in GROUPS for name in names]
    assert sorted(grouped) == sorted(Deck.names) and len(grouped) == len(set(grouped))
    for value in DECK_VALUES:  # a real engine's range lies inside the formulas' domain
        assert value.domain.holds(value.plausible[0]) and value.domain.holds(value.plausible[1]), value.name


# (value fields replaced in the three-speed air deck, the one line said, in words)
REMARKS = [
    ({"heater_temp": "                  700"}, ["heater_temp reads 7e-07 K: written without a decimal point", "write 700.0"]),
    ({"heater_temp": "                  7E2"}, ["heater_temp reads 7e-07 K", "write 700.0"]),
    ({"mean_pressure": "           1.01325"}, ["mean_pressure = 1.01325 Pa is outside the range of a real engine"]),
    ({"cooler_temp": "                800.0"}, ["cooler_temp = 800.0 K is outside the range of a real engine"]),
    ({"cooler_temp": "                400.0", "heater_temp": "  380.0"}, ["heater_temp = 380.0 K is not above cooler_temp = 400.0 K"]),
    ({"heater_temp": "                 -5.0"}, ["heater_temp = -5.0: the model takes a temperature above 0 K"]),
    ({"heater_tube_count": "   0"}, ["heater_tube_count = 0: the model takes a count of at least 1"]),
    ({"regen_void_volume": "                    0"}, []),  # zero needs no point and is in the domain
]


@pytest.mark.parametrize("fields, words", REMARKS, ids=[", ".join(f) for f, _ in REMARKS])
def test_read_says_one_line_per_doubtful_value(tmp_path, fields, words):
    deck, said = read_quietly(write_deck_lines(tmp_path / "doubtful.deck", fields))
    assert len(said) == (1 if words else 0), said
    for word in words:
        assert word in said[0]
    if said:
        assert said[0].startswith(f"{tmp_path / 'doubtful.deck'}: ") and "\n" not in said[0]
    assert deck.remarks() == [line.split(": ", 1)[1] for line in said]


def test_a_value_set_again_is_no_longer_written_without_a_point(tmp_path):
    deck, _ = read_quietly(write_deck_lines(tmp_path / "d.deck", {"heater_temp": "700", "cooler_temp": "300"}))
    assert [line.split(" ")[0] for line in deck.remarks()] == ["heater_temp", "cooler_temp"]
    assert [line.split(" ")[0] for line in deck.replace(heater_temp=700.0).remarks()] == ["cooler_temp"]


def test_replace_names_the_nearest_value():
    deck = Deck.read(EXAMPLES / "air-engine.deck")
    with pytest.raises(ValueError, match=r"unknown deck value 'heater_tmp' \(did you mean heater_temp\?\)"):
        deck.replace(heater_tmp=900.0)


@pytest.mark.parametrize(
    "name, text, words",
    [
        ("heater_temp", "٣", "heater_temp takes a number, not '٣'"),
        ("heater_temp", "٣٠٠", "heater_temp takes a number, not '٣٠٠'"),
        ("heater_temp", "1_000", "heater_temp takes a number, not '1_000'"),
        ("heater_tube_count", "9" * 5000, "heater_tube_count is a count within ±2147483647, not a whole number of 5000 digits"),
        ("mean_pressure", "-" + "9" * 5000, "within the range of a double, not a whole number of 5000 digits"),
        ("heater_temp", "-5", "heater_temp = -5.0: the model takes a temperature above 0 K"),
        ("mean_pressure", "-1e6", "the model takes a pressure above 0 Pa"),
        ("heater_tube_count", "-2147483647", "the model takes a count of at least 1"),
        ("gas_viscosity", "0", "the model takes a gas property above 0"),
        ("heater_tmp", "900", "(did you mean heater_temp?)"),
    ],
)
def test_the_page_refuses_what_the_command_line_refuses(name, text, words):
    deck = Deck.read(EXAMPLES / "air-engine.deck")
    with pytest.raises(EditRefused) as refused:
        apply_edit(deck, name, text)
    assert words in str(refused.value) and "\n" not in str(refused.value)


@pytest.mark.parametrize("text", ["9" * 5000, "٣", "1_000"])
def test_the_page_refuses_such_speeds_in_one_line(text):
    with pytest.raises(EditRefused) as refused:
        checked_speed(text)
    assert refused.value.field == "speed" and "\n" not in str(refused.value)


@pytest.mark.parametrize(
    "assignment, words",
    [
        ("heater_temp=-5", ["heater_temp = -5.0: the model takes a temperature above 0 K"]),
        ("mean_pressure=-1e6", ["the model takes a pressure above 0 Pa"]),
        ("heater_tube_count=-2147483647", ["the model takes a count of at least 1"]),
        ("exp_clearance_volume=-1", ["the model takes a volume of 0 cm³ or more"]),
        ("heater_tube_count=" + "9" * 5000, ["a whole number of 5,000 digits", "<5,000 characters>"]),
        ("heater_temp=" + "9" * 5000, ["a whole number of 5,000 digits"]),
    ],
    ids=lambda a: a[:40] if isinstance(a, str) else None,
)
def test_deck_set_refuses_values_outside_the_domain(tmp_path, assignment, words):
    (tmp_path / "air.deck").write_bytes((EXAMPLES / "air-engine.deck").read_bytes())
    done = stirling("deck", "set", "air.deck", assignment, "--out", "n.deck", cwd=tmp_path)
    assert_one_line_failure(done, 2, *words)
    assert not (tmp_path / "n.deck").exists()


def test_deck_set_says_what_the_new_file_holds_that_is_doubtful(tmp_path):
    (tmp_path / "air.deck").write_bytes((EXAMPLES / "air-engine.deck").read_bytes())
    done = stirling("deck", "set", "air.deck", "mean_pressure=1.01325", "--out", "n.deck", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr.splitlines() == [
        "stirling: n.deck: mean_pressure = 1.01325 Pa is outside the range of a real engine (50,000 to 30,000,000 Pa)"
    ]


@pytest.fixture(scope="module")
def cold_heater_deck(tmp_path_factory) -> Path:
    """The air deck with its heater written as 700: 7e-07 K."""
    return write_deck_lines(tmp_path_factory.mktemp("cold") / "cold.deck", {"heater_temp": "                  700"})


def test_a_run_beyond_the_model_says_so_in_its_printout_and_figure(tmp_path, cold_heater_deck):
    done = stirling("run", str(cold_heater_deck), "--speed", "20", "50", "100", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        f"stirling: {cold_heater_deck}: heater_temp reads 7e-07 K: written without a decimal point, the deck's "
        "format implies nine decimals; write 700.0"
    ]
    note = [line for line in done.stdout.splitlines() if "outside the model's range" in line]
    assert len(note) == 1 and re.fullmatch(
        r"Note: a thermal efficiency above 100 % \([0-9,.]+ % at [0-9]+ Hz\) and a negative peak power "
        r"\(-[0-9,.]+ W\): the deck's values are outside the model's range",
        note[0],
    ), note

    from stirling_sim.figures.notes import warnings as figure_warnings
    from stirling_sim.figures.engine import performance

    deck, _ = read_quietly(cold_heater_deck)
    run = simulate(deck, speeds=[20, 50, 100], threads=1)
    for fig, lines in ((performance(run), 1), (performance({"cold": run, "again": run}), 2)):
        said = [w for w in figure_warnings(fig) if "outside the model's range" in w]
        assert len(said) == lines and all("a thermal efficiency above 100 %" in w for w in said)


def test_compare_says_which_input_lies_beyond_the_model(tmp_path, cold_heater_deck, three_speed_deck):
    done = stirling("compare", str(three_speed_deck), str(cold_heater_deck), "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stdout.splitlines() if "outside the model's range" in line]
    assert len(notes) == 1 and notes[0].startswith(f"Note: {cold_heater_deck.name}: "), done.stdout


def test_a_sound_run_says_nothing_of_the_models_range(three_speed_run):
    assert three_speed_run.outside_model_note() is None
