"""The README and the reference in docs/ say what the commands do: every
sample output is what its command prints today, and every relative link
leads to a file and heading that exist.

A sample is a fenced block right after an HTML comment naming its command,

    <!-- sample: stirling deck show examples/air-engine.deck -->

The command runs in a shell, in a copy of examples/ and tests/fixtures/,
with the built `stirling` and `stirling-sim` first on PATH; what it prints
(standard output, then standard error) must be the block. In the block a
line "..." stands for any lines, and "..." within a line for any text
(timings, the lines of a long listing). Samples are chosen to be cheap:
one speed rather than a sweep, a deck listing, a refused input."""

from __future__ import annotations

import dataclasses
import re
import shutil
import subprocess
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
    expected: str

    def __str__(self) -> str:
        return f"{self.page}:{self.line}: {self.command}"


def samples() -> list[Sample]:
    found = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for match in SAMPLE.finditer(text):
            indent = match["indent"]
            lines = [line.removeprefix(indent) for line in match["body"].splitlines()]
            found.append(
                Sample(
                    page.relative_to(REPO).as_posix(),
                    text.count("\n", 0, match.start()) + 1,
                    match["command"],
                    "\n".join(lines),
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


@pytest.fixture(scope="module")
def workspace(tmp_path_factory) -> Path:
    """The examples and fixtures as a user's clone has them, to write into."""
    root = tmp_path_factory.mktemp("docs")
    shutil.copytree(REPO / "examples", root / "examples", ignore=shutil.ignore_patterns("*.ipynb", "tour-output"))
    shutil.copytree(REPO / "tests" / "fixtures", root / "tests" / "fixtures")
    return root


def test_the_pages_show_samples():
    # A sample that no longer parses as one would silently go unchecked.
    assert len(samples()) >= 10
    assert sum(page.read_text(encoding="utf-8").count("<!-- sample:") for page in PAGES) == len(samples())


@pytest.mark.parametrize("sample", samples(), ids=str)
def test_every_sample_is_what_its_command_prints(sample, workspace, tmp_path):
    folder = tmp_path / "run"
    shutil.copytree(workspace, folder)
    done = subprocess.run(
        ["/bin/sh", "-c", sample.command],
        cwd=folder,
        capture_output=True,
        text=True,
        env={**COMMAND_ENVIRONMENT, "PATH": f"{BUILD}:{COMMAND_ENVIRONMENT['PATH']}", "COLUMNS": "80"},
        timeout=300,
        check=False,
    )
    printed = (done.stdout + done.stderr).replace("\r\n", "\n")
    assert pattern(sample.expected).fullmatch(printed), f"{sample} prints:\n{printed}"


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
