"""The engine's figures under the name notebooks have long used: what
``stirling_sim.figures.engine`` exports (``performance``, ``pv_diagram``,
``cycle``, ``energy_balance`` and the rest)."""

from .figures.engine import *  # noqa: F401,F403
from .figures.engine import __all__  # noqa: F401
