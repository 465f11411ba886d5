"""The stirling command as a user runs it: exit statuses, messages and files."""

from __future__ import annotations

import shutil
import subprocess
import sys

import pytest
from conftest import BUILD, STIRLING, write_deck_lines


def stirling(*args, cwd=None, module=False) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-m", "stirling_sim", *args] if module else [str(STIRLING), *args]
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(BUILD / "python"), "MPLBACKEND": "Agg"}
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=env, check=False)


def assert_one_line_failure(done: subprocess.CompletedProcess[str], status: int, *words: str) -> None:
    assert done.returncode == status, done.stderr
    assert len(done.stderr.splitlines()) == 1 and "Traceback" not in done.stderr
    for word in words:
        assert word in done.stderr


def test_run_writes_the_programs_report_beside_the_deck(tmp_path, program_report, three_speed_deck):
    deck = tmp_path / "small engine.deck"
    shutil.copyfile(three_speed_deck, deck)
    done = stirling("run", str(deck), "--threads", "1")
    assert done.returncode == 0, done.stderr
    report = tmp_path / "small engine" / "results"
    assert report.read_bytes() == program_report(three_speed_deck).results
    assert str(report) in done.stdout and "peak power" in done.stdout
    assert done.stderr == ""  # no progress bar when standard error is not a terminal
    assert deck.read_bytes() == three_speed_deck.read_bytes()


def test_run_as_a_module_into_a_chosen_folder(tmp_path, program_report, three_speed_deck):
    done = stirling("run", str(three_speed_deck), "--out", str(tmp_path / "a" / "b"), module=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a" / "b" / "results").read_bytes() == program_report(three_speed_deck).results


def test_run_never_replaces_its_deck(tmp_path, three_speed_deck):
    shutil.copyfile(three_speed_deck, tmp_path / "results")
    done = stirling("run", str(tmp_path / "results"), "--out", str(tmp_path))
    assert_one_line_failure(done, 2, "would replace the deck")
    assert (tmp_path / "results").read_bytes() == three_speed_deck.read_bytes()


def test_failures_say_what_went_wrong_in_one_line(tmp_path, three_speed_deck):
    assert_one_line_failure(stirling("run", str(tmp_path / "missing.deck")), 1, "missing.deck", "No such file")
    bad = write_deck_lines(tmp_path / "bad.deck", {"heater_tube_count": "               2.5"})
    assert_one_line_failure(stirling("run", str(bad)), 1, "bad.deck: record 26", "Bad value during integer read")
    (tmp_path / "taken").write_text("a file where the folder should be")
    assert_one_line_failure(
        stirling("run", str(three_speed_deck), "--out", str(tmp_path / "taken")), 1, "cannot create the folder"
    )
    not_a_report = tmp_path / "notes.txt"
    not_a_report.write_text("just notes\r\n")
    assert_one_line_failure(stirling("export", str(not_a_report)), 1, "record 1: expected deck label 1")
    assert_one_line_failure(stirling("plot", str(not_a_report)), 1, "not a results report, nor a deck (record 2")


@pytest.mark.parametrize(
    "args, words",
    [
        ((), ["required"]),
        (("simulate", "x.deck"), ["invalid choice"]),
        (("run", "x.deck", "--threads", "0"), ["--threads"]),
        (("run", "x.deck", "--threads", "two"), ["--threads"]),
        (("plot", "x", "--format", "gif"), ["--format"]),
        (("export",), ["results"]),
        (("study", "x.toml", "--workers", "2", "--scheduler", "tcp://127.0.0.1:8786"), ["--workers", "--scheduler"]),
    ],
)
def test_usage_errors_exit_2_in_one_line(args, words):
    assert_one_line_failure(stirling(*args), 2, *words)


@pytest.mark.parametrize("command", ["run", "plot", "export", "study", "validate"])
def test_every_command_has_help(command):
    done = stirling(command, "--help")
    assert done.returncode == 0 and f"usage: stirling {command}" in done.stdout


@pytest.mark.parametrize("module", [False, True], ids=["command", "module"])
def test_version_is_the_packages(module):
    from stirling_sim import __version__

    done = stirling("--version", module=module)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"stirling {__version__}\n", "")


def test_plot_and_export_a_report_beside_it(tmp_path, program_report, three_speed_deck):
    folder = tmp_path / "run"
    folder.mkdir()
    (folder / "results").write_bytes(program_report(three_speed_deck).results)
    done = stirling("plot", str(folder / "results"), "--speed", "1", "3")
    assert done.returncode == 0, done.stderr
    names = ["performance.png", "pv-diagram.png", "energy-balance.png", "cycle-1hz.png", "cycle-3hz.png"]
    for name in names:
        assert (folder / name).stat().st_size > 10_000 and str(folder / name) in done.stdout
    assert_one_line_failure(stirling("plot", str(folder / "results"), "--speed", "7"), 2, "--speed 7")

    done = stirling("export", str(folder / "results"), "--out", str(tmp_path / "tables"))
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "tables").iterdir()) == [
        "cycles.csv",
        "engine.csv",
        "speed_table.csv",
        "summaries.csv",
    ]


def test_plot_a_deck_simulates_it_first(tmp_path, three_speed_deck):
    done = stirling("plot", str(three_speed_deck), "--out", str(tmp_path), "--format", "svg", "--threads", "1")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "performance.svg").read_text().startswith("<?xml")
    assert not (tmp_path / "results").exists()

