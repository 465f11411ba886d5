"""The notebooks in examples/ run from start to end on Debian's Python, as
a reader runs them in Jupyter: from their own folder, drawing inline."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess

import nbformat
import pytest
from conftest import BUILD, EXAMPLES, REPO
from nbclient import NotebookClient

NOTEBOOKS = sorted(EXAMPLES.glob("*.ipynb"))
KERNEL = "stirling-debian-python3"


@pytest.fixture
def debian_kernel(tmp_path, monkeypatch) -> str:
    """A kernel of /usr/bin/python3 under a name of its own, so that no other
    Jupyter installation's python3 kernel is taken instead."""
    kernel = tmp_path / "jupyter" / "kernels" / KERNEL
    kernel.mkdir(parents=True)
    argv = ["/usr/bin/python3", "-Xfrozen_modules=off", "-m", "ipykernel_launcher", "-f", "{connection_file}"]
    (kernel / "kernel.json").write_text(json.dumps({"argv": argv, "display_name": "Debian Python 3", "language": "python"}))
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path / "jupyter"))
    monkeypatch.setenv("PYTHONPATH", str(BUILD / "python"))
    monkeypatch.delenv("MPLBACKEND", raising=False)  # figures drawn inline, as in Jupyter
    return KERNEL


def test_there_is_a_tour():
    assert EXAMPLES / "tour.ipynb" in NOTEBOOKS


@pytest.mark.parametrize("path", NOTEBOOKS, ids=lambda p: p.name)
def test_notebook_runs_without_an_error(path, tmp_path, debian_kernel):
    notebook = nbformat.read(path, as_version=4)
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert all(not cell.outputs and cell.execution_count is None for cell in code), "committed with outputs"

    # A copy of the examples folder: the notebook reads its decks there and
    # writes its own outputs beside them.
    work = tmp_path / "examples"
    shutil.copytree(EXAMPLES, work, ignore=shutil.ignore_patterns("*.ipynb", "tour-output"))
    client = NotebookClient(notebook, timeout=600, kernel_name=debian_kernel, resources={"metadata": {"path": str(work)}})
    client.execute()  # raises CellExecutionError, naming the cell, on any error

    errors = [o for cell in code for o in cell.outputs if o.output_type == "error"]
    assert not errors
    images = [o for cell in code for o in cell.outputs if "image/png" in o.get("data", {})]
    assert images, "no figure was drawn"
    if path.name == "tour.ipynb":
        # Brake power at a few chosen speeds (a sweep's 30 would take minutes), and both its figures.
        assert any(re.search(r"\bbrake\(deck, \w+, speeds=\[[^]]{1,20}\]\)", cell.source) for cell in code)
        for figure in ("brake_figure(", "losses_figure("):
            cell = next(cell for cell in code if cell.source.startswith(figure))
            assert any("image/png" in o.get("data", {}) for o in cell.outputs), figure


def test_the_notebook_runs_quietly_as_the_docs_say(tmp_path):
    # The kernel's debugger warns twice on standard error ("frozen modules")
    # unless told not to: the command the docs give runs a notebook without it.
    if shutil.which("jupyter-execute", path="/usr/bin:/bin") is None:
        pytest.skip("jupyter-execute is not installed")
    docs = (REPO / "docs" / "python.md").read_text(encoding="utf-8")
    command = next(line for line in docs.splitlines() if "jupyter-execute tour.ipynb" in line)
    (tmp_path / "examples").mkdir()
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "release").symlink_to(BUILD)
    notebook = nbformat.v4.new_notebook()
    notebook.cells = [nbformat.v4.new_code_cell("import stirling_sim\nprint(stirling_sim.__version__)")]
    notebook.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3 (ipykernel)", "language": "python"}
    nbformat.write(notebook, tmp_path / "examples" / "tour.ipynb")
    environment = {key: value for key, value in os.environ.items() if not key.startswith(("PYDEVD_", "PYTHON"))}
    done = subprocess.run(
        ["/bin/sh", "-c", command], cwd=tmp_path, capture_output=True, text=True, env=environment, timeout=300, check=False
    )
    assert done.returncode == 0, done.stderr
    assert "Debugger warning" not in done.stderr and "frozen modules" not in done.stderr
