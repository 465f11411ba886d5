"""The README and the reference in docs/ say what the commands do: every
sample output is what its command prints today, and every relative link
leads to a file and heading that exist.

A sample is a fenced block right after an HTML comment naming its command,

    <!-- sample: stirling deck show examples/air-engine.deck -->

Every fenced block without a language is a sample (a listing that is not a
command's output says ```text, commands ```sh). The command runs in a
shell, in a copy of examples/ and tests/fixtures/ that is also its home
(``~``), with the built `stirling` and `stirling-sim` first on PATH; what it
prints (standard output, then standard error) must be the block. A block
may start with the command after "$ ", as a terminal shows it. In the
block a line "..." stands for any lines, and "..." within a line for any
text (timings, paths, the lines of a long listing). Samples are chosen to
be cheap: one speed or a small deck rather than a sweep, a deck listing, a
refused input; samples of the same command share one run.

Run as a script, it prints what each sample's command prints now, beside
the page's block where they differ; with --write it puts that into the
pages, keeping the lines with "..." that still match:

    /usr/bin/python3 tests/python/test_docs.py [--write] [PAGE ...]
"""

from __future__ import annotations

import dataclasses
import difflib
import functools
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from conftest import BUILD, COMMAND_ENVIRONMENT, REPO

PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
SAMPLE = re.compile(r"^\s*<!-- sample: (?P<command>.+?) -->\n(?:\s*\n)*(?P<indent>\s*)```[^\n]*\n(?P<body>.*?)^\s*```", re.M | re.S)

LINK = re.compile(r"(?<!!)\[[^\]]*\]\((?P<target>[^)\s]+)\)")
IMAGE = re.compile(r"!\[[^\]]*\]\((?P<target>[^)\s]+)\)")
FENCE = re.compile(r"^\s*```.*?^\s*```", re.M | re.S)


@dataclasses.dataclass(frozen=True)
class Sample:
    page: str
    line: int
    command: str
    expected: str  # what the command prints, without a "$ command" line
    prompt: bool = False  # the block starts with "$ command"
    indent: str = ""

    def __str__(self) -> str:
        return f"{self.page}:{self.line}: {self.command}"


def samples(pages: list[Path] = PAGES) -> list[Sample]:
    found = []
    for page in pages:
        text = page.read_text(encoding="utf-8")
        for match in SAMPLE.finditer(text):
            indent = match["indent"]
            lines = [line.removeprefix(indent) for line in match["body"].splitlines()]
            prompt = bool(lines) and lines[0].startswith("$ ")
            if prompt:
                assert lines[0] == f"$ {match['command']}", f"{page.name}: the block's command is not its sample's"
                lines = lines[1:]
            found.append(
                Sample(
                    page.relative_to(REPO).as_posix() if page.is_relative_to(REPO) else str(page),
                    text.count("\n", 0, match.start()) + 1,
                    match["command"],
                    "\n".join(lines),
                    prompt,
                    indent,
                )
            )
    return found


def pattern(expected: str) -> re.Pattern[str]:
    """The block as a pattern: "..." alone on a line is any lines, within a line any text."""
    parts = []
    for line in expected.splitlines():
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(".*?".join(re.escape(piece) for piece in line.rstrip().split("...")) + r"[ \t]*\n")
    return re.compile("".join(parts))


@pytest.mark.parametrize(
    "expected, printed, matches",
    [
        ("a\nb", "a\nb\n", True),
        ("a\n...\nd", "a\nb\nc\nd\n", True),
        ("a\n...\nd", "a\nd\n", True),
        ("took ... s", "took 21.1 s\n", True),
        ("a\nb", "a\nb\nc\n", False),  # a line the sample lacks
        ("a\nb", "a\nB\n", False),
        ("a ... c", "a b\n", False),
    ],
)
def test_a_sample_matches_only_what_it_shows(expected, printed, matches):
    assert bool(pattern(expected).fullmatch(printed)) is matches


def resynced(expected: str, printed: str, home: str = "") -> str:
    """The block a sample should show now: ``expected`` where it still
    matches ``printed``; else what was printed, keeping each line of
    ``expected`` with "..." in it where it matches the line printed at its
    place, and a line "..." alone for the lines printed where it stood.
    The sample's ``home`` folder, which differs from run to run, reads "..."."""
    if pattern(expected).fullmatch(printed):
        return expected
    old = expected.splitlines()
    new = (printed.replace(home, "...") if home else printed).rstrip("\n").splitlines()
    wild = [line for line in old if "..." in line and line.strip() != "..."]
    # A printed line that a line with "..." matches reads as that line, so the two align.
    keys = [next((w for w in wild if pattern(w).fullmatch(line + "\n")), line) for line in new]
    out: list[str] = []
    for op, i1, i2, j1, j2 in difflib.SequenceMatcher(None, old, keys, autojunk=False).get_opcodes():
        if op == "equal":
            out += old[i1:i2]
        elif "..." in [line.strip() for line in old[i1:i2]]:
            out.append("...")  # it stood for these lines, and still does
        else:
            out += new[j1:j2]
    block = "\n".join(out)
    return block if pattern(block).fullmatch(printed) else "\n".join(new)


@pytest.mark.parametrize(
    "expected, printed, block",
    [
        ("a\nb", "a\nb\n", "a\nb"),  # still matches: unchanged
        ("took ... s\nb", "took 2.5 s\nc\n", "took ... s\nc"),  # the timing's "..." kept
        ("Written:\n...", "Written:\nx\ny\n", "Written:\n..."),
        ("21 sets in ... s\nWritten:\n...", "15 sets in 9.8 s\nWritten:\nx\n", "15 sets in 9.8 s\nWritten:\n..."),
        (".../a.deck: 2 set", "/tmp/home/a.deck: 1 set\n", ".../a.deck: 1 set"),  # the home folder of the run
    ],
)
def test_a_sample_is_resynced_keeping_what_stands_for_any_text(expected, printed, block):
    assert resynced(expected, printed, "/tmp/home") == block
    assert pattern(block).fullmatch(printed)


def copy_workspace(root: Path) -> Path:
    """The examples and fixtures as a user's clone has them, to write into."""
    shutil.copytree(REPO / "examples", root / "examples", ignore=shutil.ignore_patterns("*.ipynb", "tour-output"))
    shutil.copytree(REPO / "tests" / "fixtures", root / "tests" / "fixtures")
    return root


@dataclasses.dataclass(frozen=True)
class Printed:
    text: str  # standard output, then standard error
    home: str  # the folder it ran in, its home


@functools.lru_cache(maxsize=None)
def printed_by(command: str, workspace: Path) -> Printed:
    """What a sample's command prints, run once however many samples show
    it, in a copy of ``workspace`` that is also its home."""
    folder = Path(tempfile.mkdtemp(prefix="sample-", dir=workspace.parent))
    shutil.copytree(workspace, folder, dirs_exist_ok=True)
    done = subprocess.run(
        ["/bin/sh", "-c", command],
        cwd=folder,
        capture_output=True,
        text=True,
        env={
            **COMMAND_ENVIRONMENT,
            "PATH": f"{BUILD}:{COMMAND_ENVIRONMENT['PATH']}",
            "COLUMNS": "80",
            "HOME": str(folder),
        },
        timeout=600,
        check=False,
    )
    shutil.rmtree(folder, ignore_errors=True)
    return Printed((done.stdout + done.stderr).replace("\r\n", "\n"), str(folder))


@pytest.fixture(scope="module")
def workspace(tmp_path_factory) -> Path:
    return copy_workspace(tmp_path_factory.mktemp("docs") / "clone")


def test_the_pages_show_samples():
    # A sample that no longer parses as one would silently go unchecked.
    assert len(samples()) >= 10
    assert sum(page.read_text(encoding="utf-8").count("<!-- sample:") for page in PAGES) == len(samples())


def fenced_blocks(text: str) -> list[tuple[int, str]]:
    """Each fenced block's first line (1-based) and language ("" for none)."""
    blocks, opened = [], False
    for number, line in enumerate(text.splitlines(), 1):
        fence = re.fullmatch(r"\s*```(.*)", line)
        if fence is None:
            continue
        if not opened:
            blocks.append((number, fence[1].strip()))
        opened = not opened
    return blocks


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_every_printed_block_is_a_sample(page):
    # A block without a language is what a command prints: it names its command, to be checked.
    text = page.read_text(encoding="utf-8")
    lines = text.splitlines()
    checked = {text.count("\n", 0, match.start("indent")) + 1 for match in SAMPLE.finditer(text)}
    unchecked = [number for number, language in fenced_blocks(text) if not language and number not in checked]
    assert not unchecked, f"{page.name}: blocks at lines {unchecked} are neither samples nor tagged"
    assert all(lines[number - 1].strip().startswith("```") for number in checked)


@pytest.mark.parametrize("sample", samples(), ids=str)
def test_every_sample_is_what_its_command_prints(sample, workspace):
    printed = printed_by(sample.command, workspace)
    assert pattern(sample.expected).fullmatch(printed.text), f"{sample} prints:\n{printed.text}"


# -- what the docs' commands write --------------------------------------------------------


def test_commands_run_from_the_checkout_write_only_where_it_ignores():
    # The docs' commands run from the repository's root: an --out there must
    # lie outside it (~/...), and what the examples write beside themselves
    # is ignored by git.
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for command in re.findall(r"build/release/stirling [^`\n]*", text.replace("\n   ", " ").replace("\n  ", " ")):
            out = re.search(r"--out (\S+)", command)
            assert out is None or out[1].startswith(("~", "/")), f"{page.name}: {command}"
    if not (REPO / ".git").exists() or shutil.which("git") is None:
        pytest.skip("not a git checkout")
    examples = REPO / "examples"
    written = [f"{path.stem}/" for path in examples.glob("*.deck")]
    written += [f"{path.stem}-speeds/" for path in examples.glob("*.deck")]
    written += [f"{path.stem}/" for path in examples.glob("*.csv")] + [f"{path.stem}/" for path in examples.glob("*.toml")]
    written += [f"calibration/{path.stem}/" for path in (examples / "calibration").glob("*.toml")] + ["tour-output/"]
    paths = [f"examples/{folder}" for folder in written]
    ignored = subprocess.run(["git", "check-ignore", *paths], cwd=REPO, capture_output=True, text=True, check=False)
    assert sorted(ignored.stdout.split()) == sorted(paths)
    tracked_yet_ignored = subprocess.run(
        ["git", "ls-files", "--cached", "--ignored", "--exclude-standard"], cwd=REPO, capture_output=True, text=True, check=True
    )
    assert tracked_yet_ignored.stdout == ""


def test_the_docs_and_the_notebook_import_the_figures_one_way():
    import json

    code = [cell["source"] for cell in json.loads((REPO / "examples" / "tour.ipynb").read_text())["cells"]]
    python = (REPO / "docs" / "python.md").read_text(encoding="utf-8")
    for text in ["".join(source) if isinstance(source, list) else source for source in code] + [python]:
        assert "stirling_sim.plots" not in text and "import plots" not in text and "plots." not in text
    notebook = "\n".join("".join(source) for source in code)
    assert "from stirling_sim.figures.engine import" in notebook
    assert "from stirling_sim.figures.engine import" in python


# -- links ---------------------------------------------------------------------------


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings, as the repository's web view makes them."""
    text = FENCE.sub("", page.read_text(encoding="utf-8"))
    found: set[str] = set()
    for heading in re.findall(r"^#{1,6} (.+)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        candidate, n = slug, 0
        while candidate in found:
            n += 1
            candidate = f"{slug}-{n}"
        found.add(candidate)
    return found


def links() -> list[tuple[str, str]]:
    found = []
    for page in PAGES:
        text = FENCE.sub("", page.read_text(encoding="utf-8"))
        for match in [*LINK.finditer(text), *IMAGE.finditer(text)]:
            target = match["target"]
            if not re.match(r"^[a-z]+:", target):  # not http:, mailto:
                found.append((page.relative_to(REPO).as_posix(), target))
    return found


def test_the_pages_link_to_each_other():
    assert any(target.startswith("docs/") for page, target in links() if page == "README.md")


@pytest.mark.parametrize("page, target", links(), ids=lambda v: v)
def test_every_relative_link_resolves(page, target):
    path, _, anchor = target.partition("#")
    file = (REPO / page).parent / path if path else REPO / page
    assert file.exists(), f"{page}: {target}: no such file"
    if anchor:
        assert anchor in anchors(file), f"{page}: {target}: no such heading in {file.relative_to(REPO)}"


# -- as a script: what each sample prints now ----------------------------------------------


def main(arguments: list[str]) -> int:
    write = "--write" in arguments
    pages = [Path(a).resolve() for a in arguments if a != "--write"] or PAGES
    with tempfile.TemporaryDirectory() as root:
        workspace = copy_workspace(Path(root) / "clone")
        changed = 0
        for page in pages:
            text = page.read_text(encoding="utf-8")
            for sample in samples([page]):
                printed = printed_by(sample.command, workspace)
                block = resynced(sample.expected, printed.text, printed.home)
                if block == sample.expected:
                    print(f"{sample}: as shown")
                    continue
                changed += 1
                print(f"{sample}: prints now")
                print("".join(difflib.unified_diff(
                    (sample.expected + "\n").splitlines(keepends=True), (block + "\n").splitlines(keepends=True),
                    "shown", "printed now",
                )))  # fmt: skip
                if write:
                    head = [f"$ {sample.command}"] if sample.prompt else []
                    old = "\n".join(sample.indent + line if line else line for line in [*head, *sample.expected.splitlines()])
                    new = "\n".join(sample.indent + line if line else line for line in [*head, *block.splitlines()])
                    marker = f"<!-- sample: {sample.command} -->"
                    at = text.index(marker)
                    start = text.index(old, at)
                    text = text[:start] + new + text[start + len(old) :]
            if write:
                page.write_text(text, encoding="utf-8")
    print(f"{changed} sample(s) print otherwise" + (" (written into the pages)" if write and changed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
