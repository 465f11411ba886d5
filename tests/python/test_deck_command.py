"""``stirling deck show`` and ``stirling deck set``: a deck's values by name,
and variants written from the shell, never over anything."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING, assert_one_line_failure


def stirling(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), *args], cwd=cwd, capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


@pytest.fixture
def work(tmp_path, three_speed_deck) -> Path:
    shutil.copyfile(three_speed_deck, tmp_path / "air.deck")
    return tmp_path


def shown_values(stdout: str) -> dict[str, tuple[str, str, str]]:
    """name -> (value, unit, field) of each line of ``deck show``."""
    rows = {}
    for line in stdout.splitlines():
        cells = line.split()
        if cells and cells[0].isdigit():
            pair, name, value, *unit, field = cells
            rows[name] = (value, " ".join(unit), field)
    return rows


def test_show_lists_every_value_by_name_with_its_unit_and_field(work):
    from stirling_sim.files.deck import FIELDS, Deck

    deck = Deck.read(work / "air.deck")
    done = stirling("deck", "show", "air.deck", cwd=work)
    assert done.returncode == 0, done.stderr
    rows = shown_values(done.stdout)
    assert list(rows) == [f.name for f in FIELDS]
    for f in FIELDS:
        value, unit, field = rows[f.name]
        assert (unit, field) == (f.unit, "count" if f.is_count else "real")
        assert (int(value) if f.is_count else float(value)) == deck[f.name]  # the same double, not rounded


def test_show_of_a_report_says_its_values_are_the_echo(tmp_path, program_report, three_speed_deck):
    (tmp_path / "results").write_bytes(program_report(three_speed_deck).results)
    done = stirling("deck", "show", "results", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "a results report" in done.stdout.splitlines()[0] and len(shown_values(done.stdout)) == 24


@pytest.mark.parametrize(
    "assignments, expected",
    [
        (["heater_temp=900"], {"heater_temp": 900.0}),  # a plain number: no implied decimals here
        (["mean_pressure=4.13e6", "phase_angle=-97.5"], {"mean_pressure": 4.13e6, "phase_angle": -97.5}),
        (["gas_viscosity=.0000185", "regen_hot_drop=0.1"], {"gas_viscosity": 1.85e-5, "regen_hot_drop": 0.1}),
        (["heater_tube_count=48", "cooler_tube_count=+7"], {"heater_tube_count": 48, "cooler_tube_count": 7}),
        (["heater_tube_count=12.0"], {"heater_tube_count": 12}),  # a whole number, as Deck.replace takes it
        (["cooler_temp=300.0"], {"cooler_temp": 300.0}),  # the value it had: the same deck, rewritten
    ],
)
def test_set_writes_a_variant_that_reads_back_as_replace_makes_it(work, assignments, expected):
    from stirling_sim.files.deck import Deck

    original = (work / "air.deck").read_bytes()
    done = stirling("deck", "set", "air.deck", *assignments, "--out", "variants/new.deck", cwd=work)
    assert done.returncode == 0, done.stderr
    written = Deck.read(work / "variants" / "new.deck")
    assert written == Deck.read(work / "air.deck").replace(**expected)  # values bit for bit, labels kept
    assert (work / "air.deck").read_bytes() == original
    assert done.stdout.splitlines()[-1] == "Written to variants: new.deck"
    # The same command again writes the same bytes over its own file.
    again = stirling("deck", "set", "air.deck", *assignments, "--out", "variants/new.deck", cwd=work)
    assert again.returncode == 0, again.stderr


def test_a_variant_then_runs(work):
    assert stirling("deck", "set", "air.deck", "phase_angle=100", "--out", "late.deck", cwd=work).returncode == 0
    done = stirling("compare", "air.deck", "late.deck", "--threads", "1", cwd=work)
    assert done.returncode == 0, done.stderr
    assert "  phase_angle (deg): 90.0 -> 100.0" in done.stdout


# (arguments after DECK, exit status, words of the one line)
REFUSED = [
    (["heater_tmp=900", "--out", "n.deck"], 2, ["'heater_tmp' is not a deck value (did you mean heater_temp?)"]),
    (["heater_temp", "--out", "n.deck"], 2, ["expected NAME=VALUE"]),
    (["=900", "--out", "n.deck"], 2, ["expected NAME=VALUE"]),
    (["heater_temp=", "--out", "n.deck"], 2, ["expected NAME=VALUE"]),
    (["heater_temp=1", "heater_temp=2", "--out", "n.deck"], 2, ["heater_temp is given twice"]),
    (["heater_temp=hot", "--out", "n.deck"], 2, ["heater_temp=hot: heater_temp takes a number"]),
    # Only plain ASCII numbers: no other digits, separators, deck spellings or non-numbers.
    (["heater_temp=٣٠٠", "--out", "n.deck"], 2, ["heater_temp takes a number"]),
    (["heater_temp=1_000", "--out", "n.deck"], 2, ["heater_temp takes a number"]),
    (["mean_pressure=4.13D6", "--out", "n.deck"], 2, ["mean_pressure takes a number"]),
    (["heater_temp=nan", "--out", "n.deck"], 2, ["heater_temp takes a number"]),
    (["heater_temp=1e999", "--out", "n.deck"], 2, ["beyond the range of a double"]),
    (["heater_tube_count=2.5", "--out", "n.deck"], 2, ["heater_tube_count is a count: a whole number, not 2.5"]),
    (["heater_tube_count=3000000000", "--out", "n.deck"], 2, ["count within ±2147483647"]),
    (["heater_tube_count=4e1", "--out", "n.deck"], 0, []),  # 40.0: whole
    (["mean_pressure=1.2345678901234567e-300", "--out", "n.deck"], 2, ["cannot be written exactly in a 21-column field"]),
    (["heater_temp=900"], 2, ["the following arguments are required: --out"]),
    (["heater_temp=900", "--out", "air.deck"], 2, ["would replace the deck", "choose another --out"]),
    (["heater_temp=900", "--out", "link.deck"], 2, ["would replace the deck", "(the same file)"]),
    (["heater_temp=900", "--out", "mine.deck"], 2, ["mine.deck already exists and holds something else", "--out"]),
    (["heater_temp=900", "--out", "afolder"], 1, ["cannot write afolder: it is a folder"]),
    (["heater_temp=900", "--out", "afile/n.deck"], 1, ["afile: it is a file"]),
]


@pytest.mark.parametrize("args, status, words", REFUSED, ids=[" ".join(a) for a, _, _ in REFUSED])
def test_set_refuses_in_one_line_and_writes_nothing(work, args, status, words):
    os.symlink("air.deck", work / "link.deck")
    (work / "mine.deck").write_text("a deck of my own\n")
    (work / "afolder").mkdir()
    (work / "afile").write_text("a file")
    before = {p.name: (p.read_bytes() if p.is_file() else None) for p in work.iterdir()}
    done = stirling("deck", "set", "air.deck", *args, cwd=work)
    if status == 0:
        assert done.returncode == 0, done.stderr
        return
    assert_one_line_failure(done, status, *words)
    assert {p.name: (p.read_bytes() if p.is_file() else None) for p in work.iterdir()} == before
    assert not list(work.glob(".*partial"))


def test_set_refuses_a_report_as_its_deck(tmp_path, program_report, three_speed_deck):
    (tmp_path / "results").write_bytes(program_report(three_speed_deck).results)
    done = stirling("deck", "set", "results", "phase_angle=100", "--out", "n.deck", cwd=tmp_path)
    assert_one_line_failure(done, 2, "results is a results report, not a deck", "start from the deck file")
    assert not (tmp_path / "n.deck").exists()
