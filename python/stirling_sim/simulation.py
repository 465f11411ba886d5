"""Running the model in process, under the name notebooks have long used:
what ``stirling_sim.model.simulation`` exports (``simulate``,
``simulate_many``, ``cpu_count``, the speed limits)."""

from .model.simulation import *  # noqa: F401,F403
from .model.simulation import __all__  # noqa: F401
