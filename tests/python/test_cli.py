"""The stirling command as a user runs it: exit statuses, messages and files."""

from __future__ import annotations

import io
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING, assert_one_line_failure, write_deck_lines

from stirling_sim.text import BRAKE_POWER_SOURCE, INDICATED_POWER_MEANING


def stirling(*args, cwd=None, module=False, stdout=subprocess.PIPE) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-m", "stirling_sim", *args] if module else [str(STIRLING), *args]
    return subprocess.run(
        command, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


def stirling_bytes(*args: bytes | str) -> subprocess.CompletedProcess[bytes]:
    """The command with arguments as bytes, as a shell passes a file name
    that is not UTF-8; standard output and error in a UTF-8 locale's strict
    encoding, as a terminal has them."""
    env = {**COMMAND_ENVIRONMENT, "PYTHONIOENCODING": "utf-8"}
    return subprocess.run([os.fsencode(STIRLING), *map(os.fsencode, args)], capture_output=True, env=env, check=False)


def test_run_writes_the_programs_report_beside_the_deck(tmp_path, program_report, three_speed_deck):
    deck = tmp_path / "small engine.deck"
    shutil.copyfile(three_speed_deck, deck)
    done = stirling("run", str(deck), "--threads", "1")
    assert done.returncode == 0, done.stderr
    report = tmp_path / "small engine" / "results"
    assert report.read_bytes() == program_report(three_speed_deck).results
    assert done.stdout.splitlines()[:3] == [
        "small engine: 3 speeds; peak indicated power 0.7 W at 1 Hz",
        # What the model's power is, and where power at the shaft comes from, said once.
        f"  indicated power: {INDICATED_POWER_MEANING}",
        f"  {BRAKE_POWER_SOURCE}",
    ]
    assert done.stdout.count(BRAKE_POWER_SOURCE) == 1
    assert f"Written to {report.parent}: results, stirling-outputs.json" in done.stdout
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
    assert_one_line_failure(stirling("run", str(bad)), 1, "bad.deck: record 26 (heater_tube_count): '2.5' is not a whole number")
    (tmp_path / "taken").write_text("a file where the folder should be")
    assert_one_line_failure(
        stirling("run", str(three_speed_deck), "--out", str(tmp_path / "taken")), 1, "taken: it is a file"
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
        # What no option takes is named by its command, with the nearest option or command.
        (("run", "x.deck", "--sped", "5"), ["stirling run: unrecognized arguments --sped 5; did you mean --speed?"]),
        (("plot", "x", "--formt=svg"), ["stirling plot: unrecognized argument --formt=svg; did you mean --format?"]),
        (("run", "x.deck", "extra"), ["stirling run: unrecognized argument extra (see stirling run --help)"]),
        (("brake", "x.deck", "--zzz"), ["stirling brake: unrecognized argument --zzz (see"]),
        # The mistyped option, not the required one it leaves out.
        (("deck", "set", "x.deck", "a=1", "--outt", "y"), ["stirling deck set:", "--outt; did you mean --out?"]),
        (("rn", "x.deck"), ["stirling: invalid choice of command: 'rn'; did you mean run?"]),
        (("deck", "shw", "x.deck"), ["stirling deck: invalid choice of command: 'shw'; did you mean show?"]),
        (("run", "x.deck", "--thread", "0"), ["stirling run: argument --threads"]),  # an abbreviation is taken
    ],
)
def test_usage_errors_exit_2_in_one_line(args, words):
    assert_one_line_failure(stirling(*args), 2, *words)


@pytest.mark.parametrize("command", ["run", "plot", "export", "study", "validate", "deck"])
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
    assert f"Written to {folder}: {', '.join(names)}, stirling-outputs.json" in done.stdout
    for name in names:
        assert (folder / name).stat().st_size > 10_000
    assert_one_line_failure(stirling("plot", str(folder / "results"), "--speed", "7"), 2, "--speed 7")

    done = stirling("export", str(folder / "results"), "--out", str(tmp_path / "tables"))
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "tables").iterdir()) == [
        "cycles.csv",
        "engine.csv",
        "speed_table.csv",
        "stirling-outputs.json",
        "summaries.csv",
    ]


def test_plot_a_deck_simulates_it_first(tmp_path, three_speed_deck):
    done = stirling("plot", str(three_speed_deck), "--out", str(tmp_path), "--format", "svg", "--threads", "1")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "performance.svg").read_text().startswith("<?xml")
    assert not (tmp_path / "results").exists()



# -- chosen speeds -------------------------------------------------------------


@pytest.mark.parametrize("speed_args", [["--speed", "2.5", "1"], ["--speed", "2.5", "--speed", "1"]])
def test_run_chosen_speeds_prints_their_rows_and_writes_their_tables(tmp_path, three_speed_deck, speed_args):
    from stirling_sim import Deck, simulate

    deck = tmp_path / "small.deck"
    shutil.copyfile(three_speed_deck, deck)
    done = stirling("run", str(deck), *speed_args)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "small-speeds"  # apart from the sweep's run folder
    assert sorted(p.name for p in folder.iterdir()) == [
        "cycles.csv", "engine.csv", "speed_table.csv", "stirling-outputs.json", "summaries.csv"
    ]  # fmt: skip
    expected = simulate(Deck.read(three_speed_deck), speeds=[1, 2.5])
    table = (folder / "speed_table.csv").read_text().splitlines()
    assert [float(line.split(",")[1]) for line in table[1:]] == expected.speed_table["power_w"].tolist()
    lines = done.stdout.splitlines()
    header = next(n for n, line in enumerate(lines) if "speed (Hz)" in line)
    assert [h.strip() for h in lines[header].split("  ") if h.strip()] == [
        "speed (Hz)", "speed (rpm)", "indicated power (W)", "efficiency (%)", "torque (N·m)", "average pressure (kPa)"
    ]  # fmt: skip
    rows = [line.split() for line in lines[header + 1 : header + 3]]
    assert [r[:2] for r in rows] == [["1", "60"], ["2.5", "150"]]
    assert float(rows[1][2]) == pytest.approx(expected.speed_table["power_w"].iloc[1], rel=1e-4)
    assert len({len(line) for line in lines[header : header + 3]}) == 1  # aligned columns
    assert "not a sweep" in done.stdout and str(folder) in done.stdout
    assert lines[header + 3 : header + 5] == [f"  indicated power: {INDICATED_POWER_MEANING}", f"  {BRAKE_POWER_SOURCE}"]


@pytest.mark.parametrize(
    "args, status",
    [
        (["run", "{long}.deck"], 1),
        (["plot", "{long}"], 1),
        (["export", "{long}"], 1),
        (["compare", "{deck}", "{long}"], 1),
        (["validate", "{long}.deck", "points.csv"], 1),
        (["study", "{long}.toml"], 2),
        (["serve", "{long}.deck", "--port", "0"], 1),
        (["deck", "show", "{long}"], 1),
    ],
    ids=lambda value: " ".join(value[:2]) if isinstance(value, list) else str(value),
)
def test_an_input_name_the_system_refuses_is_one_line(tmp_path, three_speed_deck, args, status):
    # A name longer than a file name may be (ENAMETOOLONG), which pathlib's
    # is_dir() and exists() raise rather than answer.
    (tmp_path / "points.csv").write_text("speed_hz,power_w\n1,0.5\n")
    given = [a.format(long="a" * 300, deck=three_speed_deck) for a in args]
    assert_one_line_failure(stirling(*given, cwd=tmp_path), status, "cannot be read")


@pytest.mark.parametrize(
    "values, named",
    [
        (["0"], "--speed 0 Hz"),
        (["-3"], "--speed -3 Hz"),
        (["500.5"], "--speed 500.5 Hz"),
        (["nan"], "not 'nan'"),
        (["inf"], "not 'inf'"),
        (["2", "2.0"], "--speed 2.0 Hz is given twice"),
        (["fast"], "'fast'"),
    ],
)
@pytest.mark.parametrize("command", ["run", "plot"])
def test_wrong_speeds_are_refused_before_anything_runs(tmp_path, three_speed_deck, command, values, named):
    done = stirling(command, str(three_speed_deck), "--out", str(tmp_path / "out"), "--speed", *values)
    assert_one_line_failure(done, 2, named)
    assert not (tmp_path / "out").exists()


def test_the_progress_bar_counts_speeds_in_words(monkeypatch):
    import io

    from stirling_sim.cli.common import progress_bar

    pytest.importorskip("tqdm")
    shown = io.StringIO()
    monkeypatch.setattr(sys, "stderr", shown)
    update, close = progress_bar(True)
    lines = []
    for speed in (1.0, 2.0):
        time.sleep(0.15)  # past the bar's shortest interval between redraws
        update(speed, 3.0)
        lines.append(shown.getvalue().rsplit("\r", 1)[-1])
    close()
    assert lines[0].startswith("simulating: 1 speed done [") and "last 1 Hz: 3.0 W" in lines[0]
    assert lines[1].startswith("simulating: 2 speeds done [")


class Terminal(io.StringIO):
    """Standard error as a terminal: a progress bar is drawn into it."""

    def isatty(self) -> bool:
        return True


def test_the_progress_bar_shows_time_passing_before_any_speed_is_done(monkeypatch):
    from stirling_sim import progress
    from stirling_sim.cli.common import progress_bar

    pytest.importorskip("tqdm")
    shown = Terminal()
    monkeypatch.setattr(sys, "stderr", shown)
    monkeypatch.setattr(progress, "TICK_S", 0.05)
    _, close = progress_bar(True, "the deck's sweep, before brake power")
    # A slow first speed: nothing is done, yet the bar's time runs on.
    deadline = time.monotonic() + 30
    while "[00:01" not in shown.getvalue() and time.monotonic() < deadline:
        time.sleep(0.05)
    close()
    drawn = [line for line in shown.getvalue().split("\r") if "[00:01" in line]
    assert drawn and drawn[0].startswith("the deck's sweep, before brake power: 0 speeds done [00:01")


def test_brake_shows_its_stages_the_sweep_before_its_speeds(monkeypatch, three_speed_deck):
    from stirling_sim import Deck, Losses
    from stirling_sim.cli.brake import _brake_power

    pytest.importorskip("tqdm")
    shown = Terminal()
    monkeypatch.setattr(sys, "stderr", shown)
    table = _brake_power(Deck.read(three_speed_deck), Losses(heat_transfer="ideal"), Path("ideal.toml"), None, 1)
    assert table["speed_hz"].tolist() == [1.0, 2.0, 3.0]
    bar = shown.getvalue()
    sweep, speeds = bar.find("the deck's sweep, before brake power: 0 speeds done ["), bar.find("brake power: 0 of 3 speeds done [")
    assert 0 <= sweep < speeds, bar


def test_plot_a_deck_at_chosen_speeds_draws_those_speeds_alone(tmp_path, three_speed_deck):
    done = stirling("plot", str(three_speed_deck), "--out", str(tmp_path), "--speed", "2.5", "1.5")
    assert done.returncode == 0, done.stderr
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == sorted(
        ["performance.png", "pv-diagram.png", "energy-balance.png", "cycle-1.5hz.png", "cycle-2.5hz.png", "stirling-outputs.json"]
    )
    # More chosen speeds than cycle figures: the cycles at the P–V diagram's speeds.
    many = [str(s) for s in (0.5, 1, 1.5, 2, 2.5, 3, 3.5)]
    done = stirling("plot", str(three_speed_deck), "--out", str(tmp_path / "many"), "--speed", *many)
    assert done.returncode == 0, done.stderr
    cycles = sorted(p.name for p in (tmp_path / "many").glob("cycle-*"))
    assert 1 <= len(cycles) <= 3 and "cycle-0.5hz.png" in cycles


@pytest.mark.parametrize(
    "source, typed, cycles",
    [
        # Each speed named as typed: rpm stays rpm, Hz in its shortest exact digits.
        # 500 rpm is 8.333333333333334 Hz, never in the name.
        (
            "deck",
            ["500rpm", "7.5", "3.6e2 RPM", "9Hz"],
            ["cycle-360rpm.png", "cycle-500rpm.png", "cycle-7.5hz.png", "cycle-9hz.png"],
        ),
        ("report", ["120rpm"], ["cycle-120rpm.png"]),
    ],
)
def test_cycle_figures_are_named_after_their_speeds_as_typed(
    tmp_path, program_report, three_speed_deck, source, typed, cycles
):
    given = three_speed_deck
    if source == "report":
        given = tmp_path / "report" / "results"
        given.parent.mkdir()
        given.write_bytes(program_report(three_speed_deck).results)
    done = stirling("plot", str(given), "--out", str(tmp_path / "out"), "--speed", *typed)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "out").glob("cycle-*")) == cycles


def test_a_report_is_named_after_the_deck_its_folder_records(tmp_path, three_speed_deck):
    shutil.copyfile(three_speed_deck, tmp_path / "hot-air.deck")
    assert stirling("run", "hot-air.deck", "--out", "air", cwd=tmp_path).returncode == 0
    shutil.copytree(tmp_path / "air", tmp_path / "copied")  # new times, the record's digest still knows it
    (tmp_path / "alone").mkdir()
    shutil.copyfile(tmp_path / "air" / "results", tmp_path / "alone" / "results")  # no record: its folder's name
    done = stirling("plot", "air/results", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Figures of hot-air:\n")
    for folder, name in [("copied", "hot-air"), ("alone", "alone")]:
        done = stirling("export", f"{folder}/results", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"Tables of {name}:\n")


def test_plot_says_on_standard_error_what_its_figures_leave_out(tmp_path, nan_deck, overflowed_report):
    done = stirling("plot", str(nan_deck), "--out", str(tmp_path / "nan"))
    assert done.returncode == 0, done.stderr
    assert "stirling: performance: indicated power, efficiency and torque not finite at 1 Hz: left out" in done.stderr
    assert "Traceback" not in done.stderr
    assert len(list((tmp_path / "nan").glob("*.png"))) == 4

    done = stirling("plot", str(overflowed_report), "--out", str(tmp_path / "over"))
    assert done.returncode == 0, done.stderr
    assert "stirling: performance: peak indicated power unknown: at least" in done.stderr
    assert "stirling: energy-balance: indicated power too wide for the report's field at 3 Hz" in done.stderr


# -- compare -------------------------------------------------------------------


def test_compare_a_report_with_decks_of_the_same_name(tmp_path, program_report, three_speed_deck):
    from stirling_sim import Deck, read_results

    for folder, phase in (("old", 90.0), ("new", 100.0)):
        (tmp_path / folder).mkdir()
        Deck.read(three_speed_deck).replace(phase_angle=phase).write(tmp_path / folder / "engine.deck")
    (tmp_path / "old" / "results").write_bytes(program_report(three_speed_deck).results)
    inputs = [tmp_path / "old" / "results", tmp_path / "old" / "engine.deck", tmp_path / "new" / "engine.deck"]
    done = stirling("compare", *map(str, inputs), "--threads", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "compare"  # the default folder, in the current one
    assert sorted(p.name for p in out.iterdir()) == ["energy-balance.png", "performance.png", "pv-diagram.png", "stirling-outputs.json"]
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["input", "peak", "indicated", "power", "at", "(Hz)", "efficiency", "at", "peak", "gas", "mass", "(mg)"]
    labels = [line.split()[0] for line in lines[1:4]]
    assert labels == ["results", "old/engine.deck", "new/engine.deck"]
    assert lines[1].split()[2:4] == ["W", "1"]  # the report's peak power is at 1 Hz
    # The efficiency where the power peaks, not the largest efficiency (at some slow speed).
    report = read_results(tmp_path / "old" / "results")
    assert lines[1].split()[4:6] == [f"{report.peak['efficiency_pct']:.2f}", "%"]
    assert lines[4] == f"indicated power: {INDICATED_POWER_MEANING}"
    # The report's echo is the deck to 9 decimals: the old deck is the same.
    assert "old/engine.deck: the same deck values as results" in done.stdout
    assert "new/engine.deck differs from results in 1 deck value:" in done.stdout
    assert "  phase_angle (deg): 90.0 -> 100.0" in done.stdout
    assert "P-V diagram at 1 Hz" in done.stdout
# -- nothing the user owns is overwritten ---------------------------------------


def same_file_as(kind: str, source: Path, name: Path) -> None:
    """Puts ``source`` at ``name``: as a copy, a hard link or a symbolic link."""
    name.parent.mkdir(parents=True, exist_ok=True)
    if kind == "copy":
        shutil.copyfile(source, name)
    elif kind == "hard link":
        os.link(source, name)
    else:
        name.symlink_to(source)


# (command line, input, the name the input is also known by); {i} is the input.
OVERWRITES = [
    (["run", "{i}", "--out", "h"], "deck", "hard link", "h/results"),
    (["run", "{i}", "--out", "h"], "deck", "symbolic link", "h/results"),
    *((["export", "{i}"], "report", "copy", name) for name in ("engine.csv", "cycles.csv", "summaries.csv", "speed_table.csv")),
    (["export", "{i}", "--out", "tables"], "report", "hard link", "tables/engine.csv"),
    (["plot", "{i}"], "report", "copy", "performance.png"),
    (["plot", "{i}"], "report", "copy", "cycle-1hz.png"),  # the peak's cycle figure, named after the run
    (["plot", "{i}", "--speed", "2"], "report", "hard link", "cycle-2hz.png"),
    (["plot", "{i}", "--out", "figures", "--format", "svg"], "deck", "symbolic link", "figures/energy-balance.svg"),
    (["plot", "{i}", "--out", "figures"], "deck", "hard link", "figures/cycle-1hz.png"),
]


@pytest.mark.parametrize(
    "args, source, kind, name", OVERWRITES, ids=[f"{a[0]}-{k}-{Path(n).name}" for a, _, k, n in OVERWRITES]
)
def test_no_command_writes_over_its_input(tmp_path, program_report, three_speed_deck, args, source, kind, name):
    original = tmp_path / ("input.deck" if source == "deck" else "results")
    if source == "deck":
        shutil.copyfile(three_speed_deck, original)
    else:
        original.write_bytes(program_report(three_speed_deck).results)
    same_file_as(kind, original, tmp_path / name)
    given = tmp_path / name if kind == "copy" else original
    before = sorted(p.name for p in tmp_path.rglob("*"))
    done = stirling(*(a.format(i=given) for a in args), cwd=tmp_path)
    assert_one_line_failure(done, 2, "would replace the", "choose another --out")
    assert original.read_bytes() == (three_speed_deck.read_bytes() if source == "deck" else program_report(three_speed_deck).results)
    assert sorted(p.name for p in tmp_path.rglob("*")) == before  # refused before anything was written


# -- a report is never run as a deck ------------------------------------------


@pytest.mark.parametrize(
    "damage, record",
    [
        (lambda data: data.replace(b"\r\n", b"\n"), 1),
        (lambda data: b"".join(r + b"\r\n" for r in data.split(b"\r\n")[:50]), 51),
    ],
    ids=["LF line ends", "cut after 50 records"],
)
def test_a_damaged_report_is_refused_naming_the_record(tmp_path, program_report, three_speed_deck, damage, record):
    report = tmp_path / "results"
    report.write_bytes(damage(program_report(three_speed_deck).results))
    for command in ("plot", "export"):
        assert_one_line_failure(stirling(command, str(report)), 1, f"results: record {record}: expected")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["results"]


def test_run_refuses_a_report_and_points_to_plot_and_export(tmp_path, program_report, three_speed_deck):
    report = tmp_path / "results"
    report.write_bytes(program_report(three_speed_deck).results)
    for chosen in ([], ["--speed", "2"]):
        done = stirling("run", str(report), *chosen)
        assert_one_line_failure(done, 2, "is a results report, not a deck", f"stirling plot {report}", "stirling export")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["results"]
    # Its first 48 records alone are the deck it echoes, rounded: that runs.
    echo = tmp_path / "echo.deck"
    echo.write_bytes(b"".join(r + b"\r\n" for r in report.read_bytes().split(b"\r\n")[:48]))
    done = stirling("run", str(echo), "--threads", "1")
    assert done.returncode == 0 and "3 speeds" in done.stdout, done.stderr


# -- messages: one line that says what is wrong, before any work ----------------


def read_only(path: Path) -> Path:
    path.write_text("an old report")
    path.chmod(0o444)
    return path


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["ONE"], 2, ["at least two"]),
        (["ONE", "REPORT", "--speed", "2.5"], 2, ["--speed 2.5", "results", "speeds 1 to 3 Hz"]),
        (["ONE", "ONE", "--speed", "0"], 2, ["--speed 0 Hz"]),
        (["ONE", "MISSING"], 1, ["missing.deck", "No such file"]),
        (["ONE", "REPORT", "--out", "REPORT_FOLDER", "--format", "png"], 0, []),
    ],
)
def test_compare_checks_its_inputs_before_simulating(tmp_path, program_report, three_speed_deck, args, status, words):
    report = tmp_path / "run" / "results"
    report.parent.mkdir()
    report.write_bytes(program_report(three_speed_deck).results)
    names = {"ONE": str(three_speed_deck), "REPORT": str(report), "MISSING": str(tmp_path / "missing.deck"),
             "REPORT_FOLDER": str(tmp_path / "run")}  # fmt: skip
    done = stirling("compare", *[names.get(a, a) for a in args], cwd=tmp_path)
    if status:
        assert_one_line_failure(done, status, *words)
        assert not (tmp_path / "compare").exists()
    else:
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "run" / "performance.png").exists() and report.read_bytes().startswith(b"Expansion")


@pytest.mark.parametrize(
    "paths, labels",
    [
        (["a/x.deck", "b/y.deck"], ["x.deck", "y.deck"]),
        (["a/results", "b/results", "c/d/results"], ["a/results", "b/results", "d/results"]),
        (["p/a/results", "q/a/results"], ["p/a/results", "q/a/results"]),
        (["a/x.deck", "a/x.deck", "./a/x.deck"], ["x.deck", "x.deck (2)", "x.deck (3)"]),
    ],
)
def test_compare_labels_are_file_names_told_apart(paths, labels):
    from pathlib import Path

    from stirling_sim.cli.compare import input_labels

    assert input_labels([Path(p) for p in paths]) == labels


def test_compare_never_writes_over_an_input(tmp_path, three_speed_deck):
    (tmp_path / "out").mkdir()
    shutil.copyfile(three_speed_deck, tmp_path / "out" / "performance.png")
    done = stirling("compare", str(three_speed_deck), str(tmp_path / "out" / "performance.png"), "--out", str(tmp_path / "out"))
    assert_one_line_failure(done, 2, "would replace the input")
    assert (tmp_path / "out" / "performance.png").read_bytes() == three_speed_deck.read_bytes()


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["export", "adir/"], 1, ["adir: expected a results file, found a folder"]),
        (["export", "fifo"], 1, ["fifo: expected a results file, found a FIFO"]),
        (["run", "."], 1, [".: is a folder"]),
        (["plot", "."], 1, [".: is a folder"]),
        (["study", "."], 2, [".: is a folder"]),
        (["run", "{nan}", "--out", "afile"], 1, ["cannot put files into afile: it is a file"]),
        # The nan deck's run would print a notice: one line says none ran.
        (["run", "{nan}", "--out", "ro"], 1, ["cannot write ro/results: it is read-only"]),
        (["plot", "{nan}", "--speed", "1", "0"], 2, ["--speed 0 Hz"]),
        (["plot", "{nan}", "--speed", "120", "120"], 2, ["--speed 120 Hz is given twice"]),
        (["plot", "{nan}", "--out", "ro", "--speed", "1"], 1, ["cannot write ro/cycle-1hz.png: it is read-only"]),
    ],
    ids=lambda case: " ".join(case) if isinstance(case, list) else None,
)
def test_each_wrong_input_is_one_line_before_any_run(tmp_path, nan_deck, args, status, words):
    (tmp_path / "adir").mkdir()
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "afile").write_text("a file")
    (tmp_path / "ro").mkdir()
    read_only(tmp_path / "ro" / "results")
    read_only(tmp_path / "ro" / "cycle-1hz.png")
    done = stirling(*(a.format(nan=nan_deck) for a in args), cwd=tmp_path)
    # The nan deck's heater is no hotter than its cooler: a deck read before
    # the failure says so in a line of its own, naming the deck.
    remark = f"stirling: {nan_deck}: heater_temp"
    lines = [line for line in done.stderr.splitlines(keepends=True) if not line.startswith(remark)]
    done = subprocess.CompletedProcess(done.args, done.returncode, done.stdout, "".join(lines))
    assert_one_line_failure(done, status, *words)
    assert done.stderr.count("expected") <= 1  # said once, not wrapped in itself


@pytest.mark.parametrize(
    "args",
    [["--help"], ["export", "{report}", "--out", "tables"], ["run", "{deck}", "--out", "out", "--threads", "1"]],
    ids=["help", "export", "run"],
)
def test_a_full_standard_output_is_one_line_and_status_1(tmp_path, program_report, three_speed_deck, args):
    report = tmp_path / "results"
    report.write_bytes(program_report(three_speed_deck).results)
    with open("/dev/full", "w") as full:
        done = stirling(*(a.format(report=report, deck=three_speed_deck) for a in args), cwd=tmp_path, stdout=full)
    assert_one_line_failure(done, 1, "stirling: cannot write to standard output: No space left on device")


# -- the thread cap and file names that are not UTF-8, through the command ----


@pytest.mark.several_cpus
@pytest.mark.parametrize("threads", ["134217728", "3000000000"])
def test_any_thread_count_runs_capped(tmp_path, program_report, three_speed_deck, threads):
    done = stirling("run", "--threads", threads, "--out", str(tmp_path), str(three_speed_deck))
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert len(done.stdout.splitlines()) == 4  # the peak, what it is and where brake power comes from, the files written
    assert (tmp_path / "results").read_bytes() == program_report(three_speed_deck).results


def test_file_names_that_are_not_utf8_work_and_print_as_their_bytes(tmp_path, program_report, three_speed_deck):
    deck = os.fsencode(tmp_path) + b"/caf\xe9.deck"
    shutil.copyfile(three_speed_deck, deck)
    out = os.fsencode(tmp_path) + b"/o\xe9"
    done = stirling_bytes("run", "--threads", "1", "--out", out, deck)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    assert b"Written to " + out + b": results" in done.stdout
    with open(out + b"/results", "rb") as report:
        assert report.read() == program_report(three_speed_deck).results
    for args in (["plot", out + b"/results"], ["export", out + b"/results"]):
        done = stirling_bytes(*args)
        assert done.returncode == 0 and done.stderr == b"" and out in done.stdout, done.stderr
    missing = stirling_bytes("run", os.fsencode(tmp_path) + b"/gone\xff.deck")
    assert missing.returncode == 1 and missing.stderr.count(b"\n") == 1
    assert b"gone\xff.deck: cannot be read: No such file or directory" in missing.stderr
