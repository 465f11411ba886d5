"""What the commands write into a folder: never another run's files, the
same run's again; every file they write named on one line; inputs that
cannot be read said alike by every command."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING, assert_one_line_failure

RECORD = "stirling-outputs.json"


def stirling(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), *args], cwd=cwd, capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


def snapshot(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.fixture
def work(tmp_path, program_report, three_speed_deck) -> Path:
    """A folder with the three-speed deck as air.deck, a variant of it as
    hot.deck, the program's report of air.deck in ref/results (no record),
    two losses files of ideal heat exchangers (one simulation a speed), a
    measured point and a study of one variant of air.deck."""
    from stirling_sim import Deck

    shutil.copyfile(three_speed_deck, tmp_path / "air.deck")
    Deck.read(three_speed_deck).replace(heater_temp=750.0).write(tmp_path / "hot.deck")
    (tmp_path / "ideal.toml").write_text('heat_transfer = "ideal"\n')
    (tmp_path / "rubbing.toml").write_text('heat_transfer = "ideal"\n[friction]\nconstant_w = 0.1\n')
    (tmp_path / "rig.csv").write_text("speed_hz,power_w\n2,0.5\n")
    (tmp_path / "phase.toml").write_text('base = "air.deck"\nobjective = "peak_power"\n[grid]\nphase_angle = [90.0]\n')
    (tmp_path / "ref").mkdir()
    (tmp_path / "ref" / "results").write_bytes(program_report(three_speed_deck).results)
    return tmp_path


# (commands run first, the command then, and the words of its refusal, or
# None where it is the same run and goes ahead).
SEQUENCES = [
    # The newcomer's case: a sweep's tables, then one speed: apart by default.
    ([["export", "ref/results"]], ["run", "air.deck", "--speed", "2"], None),
    ([["run", "air.deck", "--speed", "2"]], ["export", "ref/results"], None),
    # ... and refused, naming the file and --out, where sent into one folder.
    (
        [["export", "ref/results"]],
        ["run", "air.deck", "--speed", "2", "--out", "ref"],
        [
            "writing ref/speed_table.csv would replace the output of another run",
            "stirling export",
            "made by another command (stirling export of ref/results, not stirling run of air.deck)",
            "--out",
        ],
    ),
    (
        [["run", "air.deck", "--speed", "2", "--out", "ref"]],
        ["export", "ref/results"],
        ["ref/speed_table.csv would replace", "air.deck at 2 Hz", "--out"],
    ),
    # A folder of another run is refused even where no name is shared.
    (
        [["run", "air.deck"]],
        ["run", "hot.deck", "--speed", "2", "--out", "air"],
        ["air holds the output of another run", "stirling run: the sweep of air.deck", "(air.deck, not hot.deck)"],
    ),
    (
        [["run", "air.deck"]],
        ["run", "hot.deck", "--out", "air"],
        ["air/results would replace", "made from other input files (air.deck, not hot.deck)"],
    ),
    ([["compare", "air.deck", "ref/results"]], ["compare", "air.deck", "hot.deck"], ["compare/performance.png"]),
    # The same command on the same files with other options replaces its own files.
    ([["run", "air.deck", "--speed", "2"]], ["run", "air.deck", "--speed", "3"], None),
    ([["compare", "air.deck", "hot.deck"]], ["compare", "air.deck", "hot.deck", "--speed", "2"], None),
    # The commands of one run share its folder, in any order, and again.
    ([["run", "air.deck"], ["plot", "air/results"], ["export", "air/results"]], ["plot", "air.deck"], None),
    ([["plot", "air.deck"]], ["run", "air.deck"], None),
    ([["run", "air.deck", "--speed", "2"]], ["plot", "air.deck", "--speed", "2"], None),
    ([["compare", "air.deck", "hot.deck"]], ["compare", "air.deck", "hot.deck"], None),
    # brake and validate follow the same rule. brake.csv shares the deck's
    # run folder, but another losses file's brake power is another run.
    ([["run", "air.deck"]], ["brake", "air.deck", "--losses", "ideal.toml", "--speed", "2"], None),
    (
        [["brake", "air.deck", "--losses", "ideal.toml", "--speed", "2"]],
        ["brake", "air.deck", "--losses", "rubbing.toml", "--speed", "2"],
        [
            "air/brake.csv would replace",
            "stirling brake: the brake power of air.deck with ideal.toml",
            "made from other input files (ideal.toml, not rubbing.toml)",
            "--out",
        ],
    ),
    (
        [["brake", "air.deck", "--losses", "ideal.toml", "--speed", "2"]],
        ["run", "hot.deck", "--out", "air"],
        ["air holds the output of another run", "stirling brake"],
    ),
    (
        [["validate", "air.deck", "rig.csv", "--threads", "1"]],
        ["validate", "hot.deck", "rig.csv", "--out", "rig"],
        ["rig/validation.csv would replace", "stirling validate: the validation of air.deck against rig.csv"],
    ),
    ([["validate", "air.deck", "rig.csv"]], ["validate", "air.deck", "rig.csv"], None),
    # A study's folder is the study's, and a study writes in no other run's folder
    # (one study after another there its own record tells apart: see test_study).
    (
        [["study", "phase.toml", "--workers", "1"]],
        ["run", "air.deck", "--out", "phase"],
        ["phase holds the output of another run", "stirling study: the study phase.toml", "--out"],
    ),
    (
        [["run", "air.deck"]],
        ["study", "phase.toml", "--out", "air"],
        ["air holds the output of another run", "stirling run: the sweep of air.deck", "--out"],
    ),
    # A report that no command recorded is its own run, as often as it is plotted.
    ([["plot", "ref/results"], ["export", "ref/results"]], ["plot", "ref/results", "--speed", "3"], None),
]


@pytest.mark.parametrize(
    "before, then, refused", SEQUENCES, ids=[" ".join(then) + f" #{n}" for n, (_, then, _) in enumerate(SEQUENCES)]
)
def test_a_command_never_writes_where_another_runs_files_are(work, before, then, refused):
    for args in before:
        done = stirling(*args, cwd=work)
        assert done.returncode == 0, done.stderr
    files = snapshot(work)
    done = stirling(*then, cwd=work)
    if refused is None:
        assert done.returncode == 0, done.stderr
    else:
        assert_one_line_failure(done, 2, *refused)
        assert snapshot(work) == files


def test_chosen_speeds_leave_the_sweeps_folder_as_it_was(work):
    for args in (["run", "air.deck"], ["export", "air/results"]):
        assert stirling(*args, cwd=work).returncode == 0
    sweep = snapshot(work / "air")
    for args in (["run", "air.deck", "--speed", "2"], ["plot", "air.deck", "--speed", "2"]):
        done = stirling(*args, cwd=work)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1].startswith("Written to air-speeds: ")
    assert snapshot(work / "air") == sweep
    assert len((work / "air" / "speed_table.csv").read_text().splitlines()) == 4  # the sweep's three speeds
    assert len((work / "air-speeds" / "speed_table.csv").read_text().splitlines()) == 2


def test_a_changed_deck_is_another_run_and_the_message_says_when(work):
    assert stirling("run", "air.deck", cwd=work).returncode == 0
    deck = work / "air.deck"
    # The same values and labels in another spelling are the same run.
    lines = deck.read_text().splitlines()
    lines[1] = lines[1] + "   a comment past column 21"
    deck.write_text("\n".join(lines) + "\nlines past the 48th are never read\n")
    assert stirling("run", "air.deck", cwd=work).returncode == 0
    shutil.copyfile(work / "hot.deck", deck)
    # Another command of the edited deck would mix with the earlier run.
    done = stirling("plot", "air.deck", cwd=work)
    assert_one_line_failure(done, 2, "air holds the output of another run", "the sweep of air.deck as it was at", "--out")


@pytest.mark.parametrize(
    "first",
    [
        ["run", "air.deck"],
        ["plot", "air.deck", "--speed", "1", "2"],
        ["compare", "air.deck", "hot.deck", "--out", "c"],
        ["brake", "air.deck", "--losses", "ideal.toml", "--speed", "2"],
        ["validate", "air.deck", "rig.csv"],
    ],
    ids=lambda args: args[0],
)
def test_the_same_command_on_edited_inputs_replaces_its_own_outputs(work, first):
    """Edit and run again: the same command line on the same files replaces
    what it wrote before, in one line; the old run's files are gone."""
    assert stirling(*first, cwd=work).returncode == 0
    shutil.copyfile(work / "hot.deck", work / "air.deck")
    if first[0] == "brake":
        (work / "ideal.toml").write_text('heat_transfer = "ideal"\nconduction_w_per_k = 0.01\n')
    if first[0] == "validate":
        (work / "rig.csv").write_text("speed_hz,power_w\n2,0.7\n")
    done = stirling(*first, cwd=work)
    assert done.returncode == 0, done.stderr
    (said,) = done.stderr.splitlines()
    assert f"stirling {first[0]}: replacing the earlier output of stirling {first[0]} in " in said
    assert said.endswith("its input files have changed since")
    written = done.stdout.splitlines()[-1]
    where, _, names = written.removeprefix("Written to ").partition(": ")
    record = json.loads((work / where / RECORD).read_text())
    # Only the new run's files are in the folder and its record.
    assert sorted(record["files"]) == sorted(n for n in names.split(", ") if n != RECORD)
    assert sorted(p.name for p in (work / where).iterdir()) == sorted(names.split(", "))


@pytest.mark.parametrize(
    "first, then, before, now",
    [
        (["brake", "air.deck", "--losses", "ideal.toml", "--speed", "1", "3"], ["--speed", "2"], "--speed 1 3", "--speed 2"),
        (["run", "air.deck", "--speed", "2"], ["--speed", "1.5", "3"], "--speed 2", "--speed 1.5 3"),
        (["plot", "air.deck", "--speed", "1", "2"], ["--speed", "2"], "--speed 1 2 --format png", "--speed 2 --format png"),
    ],
    ids=["brake", "run", "plot"],
)
def test_the_same_command_with_other_options_replaces_its_own_outputs(work, first, then, before, now):
    """The same deck (and losses file) at other speeds: the earlier files
    are replaced, in one line saying how the options changed; a file the
    new run does not write again (a cycle figure) is removed."""
    assert stirling(*first, cwd=work).returncode == 0
    again = [*first[: first.index("--speed")], *then]
    done = stirling(*again, cwd=work)
    assert done.returncode == 0, done.stderr
    (said,) = done.stderr.splitlines()
    assert said.startswith(f"stirling {first[0]}: replacing the earlier output of stirling {first[0]} in ")
    assert said.endswith(f"its options have changed ({before} before, {now} now)")
    where, _, names = done.stdout.splitlines()[-1].removeprefix("Written to ").partition(": ")
    record = json.loads((work / where / RECORD).read_text())
    assert sorted(p.name for p in (work / where).iterdir()) == sorted(names.split(", ")) == sorted([*record["files"], RECORD])
    assert {entry["options"] for entry in record["files"].values()} == {now}
    if first[0] != "plot":
        table = (work / where / ("brake.csv" if first[0] == "brake" else "speed_table.csv")).read_text()
        assert len(table.splitlines()) == 1 + len(then) - 1


def test_a_record_that_kept_no_options_is_still_its_command_lines_own(work):
    """Records written before they kept a command's options named its
    command line, options included, in one digest: the same command line
    again still replaces its files there; with other options it is refused,
    as it was when that record was written."""
    import hashlib

    first = ["run", "air.deck", "--speed", "2"]
    done = stirling(*first, cwd=work)
    assert done.returncode == 0, done.stderr
    where = work / done.stdout.splitlines()[-1].removeprefix("Written to ").partition(": ")[0]
    record = json.loads((where / RECORD).read_text())
    parts = ["run", [str((work / "air.deck").absolute())], [repr([2.0])]]
    earlier = hashlib.sha256(json.dumps(parts, separators=(",", ":")).encode()).hexdigest()
    for entry in record["files"].values():
        entry.pop("options")
        entry["invocation"] = earlier
    (where / RECORD).write_text(json.dumps(record))
    out = str(where.relative_to(work))
    other = stirling("run", "air.deck", "--speed", "3", "--out", out, cwd=work)
    assert other.returncode == 2, other.stderr
    again = stirling(*first, "--out", out, cwd=work)
    assert again.returncode == 0, again.stderr


def test_a_copied_folder_keeps_its_run(work):
    """A copy changes the files' times, not their bytes: its report is still
    the run that wrote the figures beside it."""
    assert stirling("run", "air.deck", cwd=work).returncode == 0
    assert stirling("plot", "air/results", cwd=work).returncode == 0
    shutil.copytree(work / "air", work / "copy", copy_function=shutil.copyfile)
    done = stirling("plot", "copy/results", cwd=work)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "record, status, words",
    [
        (None, 0, []),  # written by stirling-sim or by hand: replaced, as before
        (b"my notes\n", 2, [f"ref/{RECORD} is not a record of stirling's outputs", "--out"]),
        (b'{"run": 1}\n', 2, [f"ref/{RECORD} is not a record"]),
    ],
    ids=["no record", "not JSON", "not a record"],
)
def test_a_folder_without_a_readable_record(work, record, status, words):
    (work / "ref" / "performance.png").write_bytes(b"an older figure")
    if record is not None:
        (work / "ref" / RECORD).write_bytes(record)
    done = stirling("plot", "ref/results", cwd=work)
    if status:
        assert_one_line_failure(done, status, *words)
        assert (work / "ref" / RECORD).read_bytes() == record
    else:
        assert done.returncode == 0, done.stderr
        assert json.loads((work / "ref" / RECORD).read_text())["what"] == "the report ref/results"


def test_a_folder_whose_other_run_is_gone_is_taken(work):
    assert stirling("run", "air.deck", "--speed", "2", "--out", "o", cwd=work).returncode == 0
    for path in (work / "o").glob("*.csv"):
        path.unlink()
    done = stirling("run", "air.deck", "--out", "o", cwd=work)
    assert done.returncode == 0, done.stderr
    record = json.loads((work / "o" / RECORD).read_text())
    assert (record["what"], sorted(record["files"])) == ("the sweep of air.deck", ["results"])


@pytest.mark.parametrize(
    "args, folder",
    [
        (["run", "air.deck"], "air"),
        (["run", "air.deck", "--speed", "1.5", "2"], "air-speeds"),
        (["plot", "air.deck", "--speed", "2"], "air-speeds"),
        (["plot", "ref/results"], "ref"),
        (["export", "ref/results", "--out", "tables"], "tables"),
        (["compare", "air.deck", "ref/results"], "compare"),
        (["deck", "set", "air.deck", "phase_angle=100", "--out", "variants/late.deck"], "variants"),
    ],
    ids=lambda case: " ".join(case) if isinstance(case, list) else None,
)
def test_every_file_a_command_writes_is_named_on_its_one_line(work, args, folder):
    before = snapshot(work)
    done = stirling(*args, cwd=work)
    assert done.returncode == 0, done.stderr
    added = sorted(set(snapshot(work)) - set(before))
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("Written to ")]
    where, _, names = line.removeprefix("Written to ").partition(": ")
    assert where == folder
    assert sorted(f"{folder}/{name}" for name in names.split(", ")) == added


@pytest.mark.parametrize(
    "args",
    [
        ["run", "nosuch.deck"],
        ["run", "nosuch.deck", "--speed", "2"],
        ["plot", "nosuch.deck"],
        ["export", "nosuch.deck"],
        ["compare", "air.deck", "nosuch.deck"],
        ["validate", "nosuch.deck", "points.csv"],
        ["deck", "show", "nosuch.deck"],
        ["deck", "set", "nosuch.deck", "phase_angle=100", "--out", "new.deck"],
    ],
    ids=lambda args: " ".join(args[:2]),
)
def test_a_missing_input_cannot_be_read_whichever_command(work, args):
    (work / "points.csv").write_text("speed_hz,power_w\n1,0.5\n")
    files = snapshot(work)
    assert_one_line_failure(stirling(*args, cwd=work), 1, "stirling: nosuch.deck: cannot be read: No such file or directory")
    assert snapshot(work) == files
