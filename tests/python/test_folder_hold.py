"""A folder is one command's at a time, and a command's files go into it
together: a second command (or study) is refused while the first holds the
folder; a command stopped or failing at any moment leaves the earlier set
of files whole, and no folder it made; a study's row that cannot be
written is named with its file."""

from __future__ import annotations

import errno
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING, assert_one_line_failure

HOLD = "STIRLING_TEST_HOLD_FOLDER"
LOCK = ".stirling.lock"
RECORD = "stirling-outputs.json"


def losses(constant_w: float) -> str:
    # Ideal heat exchangers: one simulation a speed.
    return f'heat_transfer = "ideal"\n[friction]\nconstant_w = {constant_w}\n'


@pytest.fixture
def work(tmp_path, three_speed_deck) -> Path:
    """The three-speed deck as air.deck, a losses file of ideal heat
    exchangers and 2 W of friction, and a study of one variant of air.deck."""
    shutil.copyfile(three_speed_deck, tmp_path / "air.deck")
    (tmp_path / "rubbing.toml").write_text(losses(2.0))
    (tmp_path / "phase.toml").write_text('base = "air.deck"\nobjective = "peak_power"\n[grid]\nphase_angle = [90.0]\n')
    return tmp_path


def start(args: list[str], cwd: Path, hold: Path) -> subprocess.Popen[str]:
    """A command that, once it holds its folder, waits while ``hold`` exists."""
    return subprocess.Popen(
        [str(STIRLING), *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**COMMAND_ENVIRONMENT, HOLD: str(hold)},
    )


def stirling(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), *args], cwd=cwd, capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


def wait_until_held(folder: Path, process: subprocess.Popen[str]) -> None:
    """Polls until the process holds the folder: its number in the lock file."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            if (folder / LOCK).read_text().splitlines()[2] == str(process.pid):
                return
        except (OSError, IndexError):
            pass
        if process.poll() is not None:
            pytest.fail(f"the command ended before it held {folder}: {process.communicate()}")
        time.sleep(0.02)
    pytest.fail(f"{folder} not held within 120 s")


def snapshot(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def assert_record_is_the_folder(folder: Path) -> dict:
    """The record names every other file of the folder, each as it is now."""
    record = json.loads((folder / RECORD).read_text())
    assert sorted(record["files"]) == sorted(p.name for p in folder.iterdir() if p.name != RECORD)
    for name, entry in record["files"].items():
        info = os.stat(folder / name)
        assert (entry["size"], entry["changed_ns"]) == (info.st_size, info.st_mtime_ns), name
    return record


BRAKE = ["brake", "air.deck", "--losses", "rubbing.toml", "--threads", "1", "--out", "mx"]
STUDY = ["study", "phase.toml", "--workers", "1", "--out", "mx"]


@pytest.mark.parametrize(
    "first, second, words",
    [
        # Two brake runs at once, at other speeds: they mixed their files.
        ([*BRAKE, "--speed", "1", "2"], [*BRAKE, "--speed", "2"], ["in use by another command running now", "(stirling brake, process"]),
        # A command into a running study's folder: its files were left out of the study's record.
        (STUDY, [*BRAKE, "--speed", "2"], ["in use by another study running now (stirling study, process"]),
        (STUDY, ["run", "air.deck", "--out", "mx"], ["in use by another study running now"]),
        ([*BRAKE, "--speed", "2"], STUDY, ["stirling study: mx is in use by another command running now"]),
    ],
    ids=["brake, brake", "study, brake", "study, run", "brake, study"],
)
def test_a_second_command_is_refused_while_the_first_holds_the_folder(work, first, second, words):
    hold = work / "hold"
    hold.write_text("")
    process = start(first, work, hold)
    try:
        wait_until_held(work / "mx", process)
        refused = stirling(*second, cwd=work)
        assert_one_line_failure(refused, 2, *words, f"process {process.pid})", "wait for it to end, or choose another --out")
        hold.unlink()
        stdout, stderr = process.communicate(timeout=300)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert f"Written to mx" in stdout
    # The folder holds the first command's files alone, all in its record.
    record = assert_record_is_the_folder(work / "mx")
    assert {entry["command"] for entry in record["files"].values()} == {first[0]}
    if first[0] == "brake":  # a row for each of its speeds
        speeds = len(first) - first.index("--speed") - 1
        assert len((work / "mx" / "brake.csv").read_text().splitlines()) == 1 + speeds


@pytest.mark.parametrize(
    "out, sent, status, line",
    [
        ("new/deeper", signal.SIGINT, 130, "stirling: interrupted"),
        ("new", signal.SIGTERM, 143, "stirling: terminated"),
        ("there", signal.SIGINT, 130, "stirling: interrupted"),
    ],
    ids=["ctrl-c, new folders", "sigterm, new folder", "ctrl-c, folder there"],
)
def test_a_stopped_command_leaves_no_folder_it_made(work, out, sent, status, line):
    (work / "there").mkdir()
    hold = work / "hold"
    hold.write_text("")
    process = start(["brake", "air.deck", "--losses", "rubbing.toml", "--speed", "2", "--out", out], work, hold)
    try:
        wait_until_held(work / out, process)
        process.send_signal(sent)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status, stderr
    assert stderr.splitlines() == [line]
    # Only the folder that was there before is left, empty as it was.
    assert sorted(p.name for p in work.iterdir() if p.is_dir()) == ["there"]
    assert list((work / "there").iterdir()) == []


# -- a command's files go into place together -----------------------------------


def brake_in_process(work: Path, out: str = "part") -> int:
    from stirling_sim.cli import main

    deck, losses_file = str(work / "air.deck"), str(work / "rubbing.toml")
    return main(["brake", deck, "--losses", losses_file, "--speed", "2", "--threads", "1", "--out", str(work / out)])


def ctrl_c_at_the_first_figure(monkeypatch) -> None:
    """Ctrl-C arrives once brake.csv is written, as the first figure starts."""
    from stirling_sim.files import whole_files

    def stopped(figure, path):  # noqa: ANN001, ANN202
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)  # the KeyboardInterrupt comes first

    monkeypatch.setattr(whole_files, "save_figure", stopped)


def disk_full_at_the_last_figure(monkeypatch) -> None:
    from stirling_sim.files import whole_files

    save = whole_files.save_figure

    def full(figure, path):  # noqa: ANN001, ANN202
        if str(path).endswith("losses.png"):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(path))
        save(figure, path)

    monkeypatch.setattr(whole_files, "save_figure", full)


def rename_fails_at_the_last_figure(monkeypatch) -> None:
    """Every file is written; putting losses.png in place fails (the files
    before it were renamed already)."""
    replace = os.replace

    def failing(source, target, *args, **kwargs):  # noqa: ANN001, ANN202
        if os.fsdecode(target).endswith("losses.png"):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return replace(source, target, *args, **kwargs)

    monkeypatch.setattr(os, "replace", failing)


@pytest.mark.parametrize(
    "fault, status, said",
    [
        (ctrl_c_at_the_first_figure, 130, "stirling: interrupted"),
        (disk_full_at_the_last_figure, 1, "stirling: cannot write {out}/losses.png: No space left on device"),
        (rename_fails_at_the_last_figure, 1, "stirling: cannot write {out}/losses.png: Input/output error"),
    ],
    ids=["ctrl-c", "disk full", "rename fails"],
)
@pytest.mark.parametrize("earlier", [True, False], ids=["rerun", "new folder"])
def test_a_command_stopped_while_writing_leaves_its_earlier_files_whole(work, monkeypatch, capsys, fault, status, said, earlier):
    """A rerun with 9 W of friction for 2: stopped or failing anywhere in
    its writing, the folder keeps the 2 W run's table, figures and record;
    into a folder of its own, it leaves no file and no folder."""
    if earlier:
        assert brake_in_process(work) == 0
    before = snapshot(work / "part") if earlier else None
    (work / "rubbing.toml").write_text(losses(9.0))
    capsys.readouterr()
    fault(monkeypatch)
    assert brake_in_process(work) == status
    monkeypatch.undo()
    lines = capsys.readouterr().err.splitlines()
    if earlier:  # the rerun says first that it replaces its earlier files
        assert lines.pop(0).endswith("its input files have changed since")
    assert lines == [said.format(out=work / "part")]
    if earlier:
        assert snapshot(work / "part") == before
    else:
        assert not (work / "part").exists()


def test_ctrl_c_while_the_files_are_renamed_comes_after_them(work, monkeypatch, capsys):
    """Ctrl-C while the new files are put in place is held off until they
    all are: the folder has the new set and its record, whole."""
    from stirling_sim.files import whole_files

    assert brake_in_process(work) == 0
    (work / "rubbing.toml").write_text(losses(9.0))
    aside = whole_files._aside
    sent = []

    def interrupting(target):  # noqa: ANN001, ANN202
        if not sent:  # before the first rename
            sent.append(os.kill(os.getpid(), signal.SIGINT))
        return aside(target)

    monkeypatch.setattr(whole_files, "_aside", interrupting)
    capsys.readouterr()
    assert brake_in_process(work) == 130
    assert capsys.readouterr().err.splitlines()[1:] == ["stirling: interrupted"]
    record = assert_record_is_the_folder(work / "part")
    assert sorted(record["files"]) == ["brake.csv", "brake.png", "losses.png"]
    friction = (work / "part" / "brake.csv").read_text().splitlines()
    header = friction[0].split(",")
    assert float(friction[1].split(",")[header.index("friction_power_w")]) == 9.0
    assert [p.name for p in (work / "part").iterdir() if p.name.startswith(".")] == []


# -- a study's rows ---------------------------------------------------------------


def test_a_study_row_that_cannot_be_written_names_its_file_and_is_cut_off(work, monkeypatch):
    """A full disk while a variant's row is appended: OSError naming
    variants.csv, and no torn row left for --resume to drop."""
    from stirling_sim.study import read_study
    from stirling_sim.study import ledger as ledger_module
    from stirling_sim.study.values import variant_id
    from stirling_sim.study.variant import FAILED, Outcome

    study = read_study(work / "phase.toml")
    (work / "s").mkdir()
    ledger = ledger_module.Ledger(study, work / "s", resume=False)
    ledger.open()
    header = (work / "s" / "variants.csv").read_bytes()
    write = os.write

    def half_then_full(fd, data):  # noqa: ANN001, ANN202
        if fd != ledger._variants_fd:
            return write(fd, data)
        write(fd, data[: len(data) // 2])
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    values = {"phase_angle": 90.0}
    monkeypatch.setattr(os, "write", half_then_full)
    try:
        with pytest.raises(OSError) as full:
            ledger.add(Outcome(variant_id(values), values, FAILED, "a message long enough to be torn"))
    finally:
        monkeypatch.undo()
        ledger.close()
    assert (full.value.filename, full.value.errno) == (str(work / "s" / "variants.csv"), errno.ENOSPC)
    assert (work / "s" / "variants.csv").read_bytes() == header
    assert not (work / "s" / LOCK).exists()  # let go: the study may run there again
