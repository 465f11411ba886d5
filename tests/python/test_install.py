"""cmake --install: stirling-sim, the stirling command and the package work from the prefix alone."""

from __future__ import annotations

import subprocess

from conftest import BUILD


def test_installed_programs_work_from_the_prefix_alone(tmp_path, program_report, three_speed_deck):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True)
    stirling = prefix / "bin" / "stirling"
    assert stirling.read_text().splitlines()[0] == "#!/usr/bin/python3"

    # No PYTHONPATH, another folder, a PATH whose python3 is not Debian's.
    env = {"PATH": f"{tmp_path}:/usr/bin:/bin"}
    (tmp_path / "python3").write_text("#!/bin/sh\nexit 99\n")
    (tmp_path / "python3").chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    (work / "input").write_bytes(three_speed_deck.read_bytes())
    done = subprocess.run([str(stirling), "run", "input", "--out", "out"], cwd=work, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    expected = program_report(three_speed_deck).results
    assert (work / "out" / "results").read_bytes() == expected

    done = subprocess.run([str(prefix / "bin" / "stirling-sim")], cwd=work, env=env, capture_output=True)
    assert done.returncode == 0 and (work / "results").read_bytes() == expected

    packages = next((prefix / "lib").glob("python3*/dist-packages"))
    done = subprocess.run(
        ["/usr/bin/python3", "-c", "import stirling_sim, sys; print(stirling_sim.__file__)"],
        cwd=work,
        env={**env, "PYTHONPATH": str(packages)},
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0 and done.stdout.startswith(str(packages)), done.stderr
