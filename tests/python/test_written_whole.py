"""Every file a command writes is whole or not there: a write that fails
(a full disk, a file-size limit, SIGTERM) leaves the earlier file as it was
and no temporary file; an output that is not a regular file is refused;
TOML nested too deeply is one line naming the file."""

from __future__ import annotations

import os
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING, assert_one_line_failure

# The size a written file may reach under the limit: every output of the
# commands below is larger, the record of a folder too.
SIZE_LIMIT = 512


def stirling(*args: str, cwd: Path, limited: bool = False, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    def limit() -> None:
        # Past the limit a write fails with EFBIG, as on a full disk with ENOSPC.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, resource.RLIM_INFINITY))

    return subprocess.run(
        [str(STIRLING), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        env=COMMAND_ENVIRONMENT,
        check=False,
        timeout=timeout,
        preexec_fn=limit if limited else None,
    )


def snapshot(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def partials(folder: Path) -> list[str]:
    return [str(p.relative_to(folder)) for p in folder.rglob("*.partial")]


@pytest.fixture
def work(tmp_path, program_report, three_speed_deck) -> Path:
    """The three-speed deck as air.deck, the program's report of it in
    ref/results and a copy in ref2/results, a losses file of ideal heat
    exchangers and a measured point."""
    shutil.copyfile(three_speed_deck, tmp_path / "air.deck")
    for folder in ("ref", "ref2"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "results").write_bytes(program_report(three_speed_deck).results)
    (tmp_path / "ideal.toml").write_text('heat_transfer = "ideal"\n')
    (tmp_path / "rig.csv").write_text("speed_hz,power_w\n2,0.5\n")
    return tmp_path


@pytest.mark.parametrize(
    "args",
    [
        ["run", "air.deck"],
        ["plot", "ref/results"],
        ["export", "ref/results"],
        ["compare", "ref/results", "ref2/results"],
        ["deck", "set", "air.deck", "phase_angle=100", "--out", "late.deck"],
        ["brake", "air.deck", "--losses", "ideal.toml", "--speed", "2"],
        ["validate", "air.deck", "rig.csv", "--threads", "1"],
    ],
    ids=lambda args: " ".join(args[:2]),
)
def test_a_failed_write_leaves_the_earlier_outputs_whole(work, args):
    """The same command again, its writes failing past a few hundred bytes:
    every earlier output is as it was, the line names the file, and no
    temporary file is left."""
    done = stirling(*args, cwd=work)
    assert done.returncode == 0, done.stderr
    before = snapshot(work)
    failed = stirling(*args, cwd=work, limited=True)
    assert_one_line_failure(failed, 1, "cannot write ", "File too large")
    named = failed.stderr.split("cannot write ", 1)[1].split(": ")[0].removeprefix("the report ")
    assert named in before  # the file, not its folder
    assert snapshot(work) == before
    assert partials(work) == []


@pytest.mark.parametrize(
    "make, args, words",
    [
        ("fifo", ["deck", "set", "air.deck", "phase_angle=100", "--out", "{path}"], ["a FIFO (named pipe)"]),
        ("device", ["deck", "set", "air.deck", "phase_angle=100", "--out", "{path}"], ["a character device"]),
        ("folder", ["deck", "set", "air.deck", "phase_angle=100", "--out", "{path}"], ["it is a folder"]),
        ("fifo", ["run", "air.deck", "--out", "{folder}"], ["results: it is a FIFO"]),
        ("fifo", ["export", "ref/results", "--out", "{folder}"], ["speed_table.csv: it is a FIFO"]),
        ("fifo", ["brake", "air.deck", "--losses", "ideal.toml", "--out", "{folder}"], ["brake.csv: it is a FIFO"]),
    ],
    ids=lambda case: case if isinstance(case, str) else " ".join(case[:2]) if isinstance(case, list) else None,
)
def test_an_output_that_is_not_a_regular_file_is_refused(work, make, args, words):
    """Before anything is simulated or written: a FIFO would hang the
    writer, a device would be read without end or renamed over."""
    out = work / "out"
    out.mkdir()
    first = {"run": "results", "export": "speed_table.csv", "brake": "brake.csv"}.get(args[0], "new.deck")
    path = out / first
    if make == "fifo":
        os.mkfifo(path)
    elif make == "folder":
        path.mkdir()
    else:
        path = Path("/dev/zero")
    args = [a.format(path=path, folder=out) for a in args]
    assert_one_line_failure(stirling(*args, cwd=work, timeout=60), 1, "cannot write", *words)
    assert sorted(p.name for p in out.iterdir()) == ([] if make == "device" else [first])


def test_an_existing_output_is_read_no_further_than_the_new_file(work):
    """deck set compares an existing --out with the new deck: a huge file
    (sparse, a terabyte) is told apart by its first bytes, not read whole."""
    huge = work / "huge.deck"
    with open(huge, "wb") as file:
        file.truncate(1 << 40)
    done = stirling("deck", "set", "air.deck", "phase_angle=100", "--out", "huge.deck", cwd=work, timeout=60)
    assert_one_line_failure(done, 2, "huge.deck already exists and holds something else")
    assert huge.stat().st_size == 1 << 40


# A command that gets SIGTERM while it writes a file: the writer is slowed
# by a signal sent from inside it, so that it arrives while the temporary
# file is there, whatever the machine's speed.
TERMINATED_WHILE_WRITING = textwrap.dedent(
    """
    import os, signal, sys
    from stirling_sim.files import whole_files
    from stirling_sim.model import run
    from stirling_sim.cli import main

    def slow(path, write):
        def write_then_signal(partial):
            write(partial)
            os.kill(os.getpid(), signal.SIGTERM)
        return whole_files.write_whole(path, write_then_signal)

    run.write_whole = slow
    sys.exit(main(sys.argv[1:]))
    """
)


def test_sigterm_while_writing_removes_the_temporary_file(work):
    assert stirling("export", "ref/results", cwd=work).returncode == 0
    before = snapshot(work)
    done = subprocess.run(
        [sys.executable, "-c", TERMINATED_WHILE_WRITING, "export", "ref/results"],
        cwd=work,
        capture_output=True,
        text=True,
        env=COMMAND_ENVIRONMENT,
        check=False,
        timeout=120,
    )
    assert_one_line_failure(done, 128 + signal.SIGTERM, "stirling: terminated")
    assert snapshot(work) == before
    assert partials(work) == []


def test_sigterm_while_simulating_ends_in_one_line(work):
    """SIGTERM ends a command as Ctrl-C does: one line, nothing written,
    and the folder it made for its tables removed again."""
    process = subprocess.Popen(
        [str(STIRLING), "run", "air.deck", "--speed", *[str(s) for s in range(1, 200)], "--threads", "1"],
        cwd=work,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=COMMAND_ENVIRONMENT,
    )
    try:
        # Once the package is loaded and the work has begun.
        while not (work / "air-speeds").exists():
            if process.poll() is not None:
                break
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert stderr.splitlines() == ["stirling: terminated"]
    assert not (work / "air-speeds").exists()


# -- TOML nested too deeply ---------------------------------------------------

DEEP = "a = " + "[" * 5000 + "]" * 5000 + "\n"


def _study(folder: Path, three_speed_deck: Path, text: str) -> Path:
    shutil.copyfile(three_speed_deck, folder / "base.deck")
    path = folder / "study.toml"
    path.write_text('base = "base.deck"\nobjective = "peak_power"\n' + text + "[grid]\nphase_angle = [90.0, 100.0]\n")
    return path


def _read_losses(folder: Path, deck: Path) -> str:
    from stirling_sim.model.losses import LossesError, read_losses

    with pytest.raises(LossesError) as refused:
        read_losses(folder / "deep.toml")
    return str(refused.value)


def _read_study_file(folder: Path, deck: Path) -> str:
    from stirling_sim.study import StudyError, read_study

    (folder / "study.toml").write_text(DEEP)
    with pytest.raises(StudyError) as refused:
        read_study(folder / "study.toml")
    return str(refused.value)


def _read_study_losses(folder: Path, deck: Path) -> str:
    from stirling_sim.study import StudyError, read_study

    with pytest.raises(StudyError) as refused:
        read_study(_study(folder, deck, 'losses = "deep.toml"\n'))
    return str(refused.value)


def _page_upload(folder: Path, deck: Path) -> str:
    from stirling_sim.web.edits import UploadRefused, read_uploaded_losses

    with pytest.raises(UploadRefused) as refused:
        read_uploaded_losses("deep.toml", DEEP.encode())
    return str(refused.value)


def _command(*args: str):
    def command(folder: Path, deck: Path) -> str:
        shutil.copyfile(deck, folder / "air.deck")
        (folder / "rig.csv").write_text("speed_hz,power_w\n2,0.5\n")
        done = stirling(*args, cwd=folder, timeout=60)
        assert_one_line_failure(done, {"study": 2}.get(args[0], 1))
        return done.stderr

    return command


@pytest.mark.parametrize(
    "read, study_file",
    [
        (_read_losses, False),
        (_read_study_file, True),
        (_read_study_losses, False),
        (_page_upload, False),
        (_command("brake", "air.deck", "--losses", "deep.toml"), False),
        (_command("validate", "air.deck", "rig.csv", "--losses", "deep.toml"), False),
        (_command("study", "study.toml"), True),
    ],
    ids=["read_losses", "study file", "study losses", "page upload", "brake", "validate", "study command"],
)
def test_toml_nested_too_deeply_is_one_line_naming_the_file(tmp_path, three_speed_deck, read, study_file):
    (tmp_path / "deep.toml").write_text(DEEP)
    if study_file:
        (tmp_path / "study.toml").write_text(DEEP)
    said = read(tmp_path, three_speed_deck)
    assert "nested too deeply" in said and "Traceback" not in said
    assert len(said.strip().splitlines()) == 1
    assert ("study.toml" if study_file else "deep.toml") in said
