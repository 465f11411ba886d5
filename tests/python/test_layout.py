"""The package's layout: no import cycle, no module taking another's private
names, every import naming something that exists, every module importable
first in a fresh interpreter, and the public names where users find them."""

from __future__ import annotations

import ast
import importlib
import subprocess
from pathlib import Path
from typing import Iterator

import pytest
from conftest import COMMAND_ENVIRONMENT, REPO

SOURCE = REPO / "python" / "stirling_sim"


def module_name(path: Path) -> str:
    parts = path.relative_to(SOURCE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


MODULES: dict[str, Path] = {module_name(p): p for p in sorted(SOURCE.rglob("*.py"))}
KNOWN = set(MODULES) | {"stirling_sim._core"}  # the compiled extension


def is_private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def imports(name: str) -> Iterator[tuple[str, str | None, int]]:
    """(module, name taken from it or None, line) for every import of the
    package's modules in a module, a function's lazy imports included."""
    path = MODULES[name]
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "stirling_sim":
                    yield alias.name, None, node.lineno
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            if source.split(".")[0] == "stirling_sim":
                for alias in node.names:
                    yield source, alias.name, node.lineno


def edges(name: str) -> Iterator[tuple[str, str | None, int]]:
    """(module imported, private name taken from it or None, line)."""
    for source, taken, line in imports(name):
        if taken is not None and f"{source}.{taken}" in KNOWN:
            yield f"{source}.{taken}", None, line  # a submodule
        else:
            yield source, taken if taken is not None and is_private(taken) else None, line


def test_no_import_cycle():
    graph = {name: sorted({target for target, _, _ in edges(name) if target in MODULES}) for name in MODULES}
    state: dict[str, str] = {}

    def visit(name: str, chain: list[str]) -> None:
        if state.get(name) == "done":
            return
        if state.get(name) == "open":
            loop = chain[chain.index(name):] + [name]
            pytest.fail("import cycle: " + " -> ".join(loop))
        state[name] = "open"
        for target in graph[name]:
            visit(target, chain + [name])
        state[name] = "done"

    for name in graph:
        visit(name, [])


def test_no_module_takes_a_private_name_of_another():
    taken = []
    for name in MODULES:
        for target, private, line in edges(name):
            if private is not None:
                taken.append(f"{MODULES[name].relative_to(REPO)}:{line}: {private} from {target}")
            # A private module is its own package's: stirling_sim._core for stirling_sim's modules.
            owner, _, last = target.rpartition(".")
            if is_private(last) and not name.startswith(owner):
                taken.append(f"{MODULES[name].relative_to(REPO)}:{line}: the module {target}")
    assert taken == []


def test_every_import_names_what_is_there():
    # Lazy imports inside functions too: they run only when a command does.
    missing = []
    for name in MODULES:
        for source, taken, line in imports(name):
            module = importlib.import_module(source)
            if taken not in (None, "*") and not hasattr(module, taken) and f"{source}.{taken}" not in KNOWN:
                missing.append(f"{MODULES[name].relative_to(REPO)}:{line}: {taken} from {source}")
    assert missing == []


@pytest.mark.parametrize("order", ["sorted", "reversed"])
def test_every_module_imports_in_a_fresh_interpreter(order):
    names = sorted(MODULES, reverse=order == "reversed")
    code = "import importlib\n" + "".join(f"importlib.import_module({n!r})\n" for n in names)
    done = subprocess.run(
        ["/usr/bin/python3", "-c", code],
        env=COMMAND_ENVIRONMENT,
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr


PUBLIC = {
    "stirling_sim": [
        "Deck", "DeckError", "simulate", "read_results", "Run", "ResultsError", "__version__",
        "read_measured", "MeasuredError", "validate",
    ],  # fmt: skip
    "stirling_sim.plots": ["performance", "pv_diagram", "cycle", "energy_balance"],
    "stirling_sim.figures.engine": ["performance", "pv_diagram", "cycle", "energy_balance"],
    "stirling_sim.simulation": ["simulate", "simulate_many", "cpu_count", "MIN_SPEED_HZ", "MAX_SPEED_HZ"],
    "stirling_sim.workers": ["run_on_threads", "Flag", "Cancelled"],
    "stirling_sim.cli": ["main"],
    "stirling_sim.study": ["read_study", "run_study", "Study", "StudyError", "FolderError", "ClusterError"],
}


@pytest.mark.parametrize("package", [n for n, p in MODULES.items() if p.name == "__init__.py"])
def test_each_package_lists_its_public_names(package):
    module = importlib.import_module(package)
    names = module.__all__
    assert names and all(hasattr(module, n) for n in names)
    assert not [n for n in names if is_private(n)]


@pytest.mark.parametrize("module, names", PUBLIC.items())
def test_public_names_stay_where_users_import_them(module, names):
    imported = importlib.import_module(module)
    assert [n for n in names if not hasattr(imported, n)] == []


# With pandas and matplotlib made unimportable, a command that makes no
# table and draws nothing still works: they are loaded only where needed,
# so these commands answer without the most of a second they take to load.
@pytest.mark.parametrize(
    "args, status",
    [
        (["--help"], 0),
        (["--version"], 0),
        (["deck", "show", "examples/air-engine.deck"], 0),
        (["deck", "set", "examples/air-engine.deck", "heater_temp=warm", "--out", "never.deck"], 2),
        (["run", "no-such.deck"], 1),
        (["plot", "--speed", "0", "examples/air-engine.deck"], 2),
    ],
)
def test_commands_that_make_no_table_start_without_pandas_or_matplotlib(args, status):
    code = (
        "import sys\n"
        "sys.modules.update(pandas=None, matplotlib=None)\n"
        "from stirling_sim.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    done = subprocess.run(
        ["/usr/bin/python3", "-c", code, *args], cwd=REPO, env=COMMAND_ENVIRONMENT, capture_output=True, text=True
    )
    assert (done.returncode, "Traceback" in done.stderr) == (status, False), done.stderr


# ---- the package by concern: what each subpackage may import and compute

SUBPACKAGES = ("cli", "figures", "files", "model", "study", "web")


def subpackage(name: str) -> str | None:
    """The subpackage a module is in (stirling_sim.model.brake: model), None at the top level."""
    parts = name.split(".")
    return parts[1] if len(parts) > 2 or (len(parts) == 2 and parts[1] in SUBPACKAGES) else None


def third_party_imports(name: str) -> Iterator[tuple[str, int, bool]]:
    """(top-level module, line, whether only for type checking) of every import of a module."""
    tree = ast.parse(MODULES[name].read_text())
    typing_only: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            typing_only |= {n.lineno for child in node.body for n in ast.walk(child) if hasattr(n, "lineno")}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name.split(".")[0], node.lineno, node.lineno in typing_only
        elif isinstance(node, ast.ImportFrom) and not node.level and node.module:
            yield node.module.split(".")[0], node.lineno, node.lineno in typing_only


# Where each drawing or serving library may be imported: matplotlib where
# figures are drawn, Tornado where the page is served. An import for type
# hints alone (a command or the page naming the Figure it saves) loads
# nothing and is allowed anywhere.
ONLY_UNDER = {"matplotlib": {"figures"}, "tornado": {"web"}}


@pytest.mark.parametrize("library", sorted(ONLY_UNDER))
def test_a_library_is_imported_only_where_its_concern_lives(library):
    strays = [
        f"{MODULES[name].relative_to(REPO)}:{line}"
        for name in MODULES
        for module, line, typing_only in third_party_imports(name)
        if module == library and subpackage(name) not in ONLY_UNDER[library] and not typing_only
    ]
    assert strays == []


def test_no_private_name_crosses_a_subpackage():
    crossing = [
        f"{MODULES[name].relative_to(REPO)}:{line}: {target}"
        for name in MODULES
        for target, private, line in edges(name)
        if target in MODULES
        and subpackage(target) is not None
        and subpackage(name) != subpackage(target)
        and (private is not None or any(is_private(part) for part in target.split(".")[2:]))
    ]
    assert crossing == []


# The model's formulas (the transcendental functions its correlations are
# made of) are computed in the compiled core or under model/, never in the
# files, figures, commands, studies or page: these only arrange, read, draw
# and spell what the model gives.
MODEL_FUNCTIONS = {"exp", "expm1", "log", "log1p", "log2", "power", "pow", "sin", "cos", "tan", "tanh", "arctan2", "atan2"}


def test_no_formula_of_the_model_outside_the_model():
    outside = []
    for name, path in MODULES.items():
        if subpackage(name) == "model":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            called = node.func if isinstance(node, ast.Call) else None
            if isinstance(called, ast.Attribute) and called.attr in MODEL_FUNCTIONS:
                if isinstance(called.value, ast.Name) and called.value.id in {"math", "np", "numpy"}:
                    outside.append(f"{path.relative_to(REPO)}:{node.lineno}: {ast.unparse(called)}")
            if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Pow):
                exponent = node.right.operand if isinstance(node.right, ast.UnaryOp) else node.right
                if isinstance(exponent, ast.Constant) and isinstance(exponent.value, float):
                    outside.append(f"{path.relative_to(REPO)}:{node.lineno}: {ast.unparse(node)}")
    assert outside == []
