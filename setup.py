"""The pip build of stirling-sim.

setuptools packs the Python modules found under python/ (pyproject.toml);
the compiled parts come from the project's own CMake build, with the flags
of the release build (the ``pip`` presets in CMakePresets.json): the
extension ``stirling_sim._core`` goes into the package and the program
``stirling-sim`` into the environment's ``bin``, where pip records it, so
``pip uninstall`` removes it with the rest.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
# The pip configure preset's binaryDir, relative to ROOT: the program is
# named as a data file before it is built. The build folder stays between
# builds, so a second pip install or pip wheel rebuilds only what changed.
CMAKE_BUILD = "build/pip"


def cmake(*args: str) -> None:
    """Runs CMake in the source tree; a failure ends the build with one line
    that says where the missing pieces come from."""
    hint = "scripts/install-dependencies installs the Debian packages the build needs"
    if shutil.which("cmake") is None:
        raise SystemExit(f"stirling-sim: building needs CMake, which is not on PATH; {hint}")
    done = subprocess.run(["cmake", *args], cwd=ROOT, check=False)
    if done.returncode != 0:
        raise SystemExit(f"stirling-sim: cmake {args[0]} {args[1]} failed (status {done.returncode}); {hint}")


class FreshBuildPy(build_py):
    """Copies the package's modules into an emptied folder: setuptools keeps
    its build folder between builds, and a module moved or removed since the
    last build would otherwise go into the wheel too."""

    def run(self) -> None:
        shutil.rmtree(Path(self.build_lib) / "stirling_sim", ignore_errors=True)
        super().run()


class CMakeBuild(build_ext):
    """Builds the extension and the program with CMake and copies the
    extension to where setuptools packs it."""

    def build_extension(self, ext: Extension) -> None:
        # The interpreter running the build, so the extension matches it;
        # a virtual environment's python resolves to its base interpreter.
        interpreter = os.path.realpath(sys.executable)
        cmake("--preset", "pip", f"-DPython3_EXECUTABLE={interpreter}")
        cmake("--build", "--preset", "pip")
        name = "_core" + sysconfig.get_config_var("EXT_SUFFIX")
        built = ROOT / CMAKE_BUILD / "python" / "stirling_sim" / name
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


# pip builds in the source tree: setuptools' own files go under build/ too,
# its metadata folder included, so the tree stays as it was checked out.
(ROOT / "build").mkdir(exist_ok=True)
setup(
    options={"egg_info": {"egg_base": "build"}},
    ext_modules=[Extension("stirling_sim._core", sources=[])],
    cmdclass={"build_py": FreshBuildPy, "build_ext": CMakeBuild},
    data_files=[("bin", [f"{CMAKE_BUILD}/stirling-sim"])],
)
