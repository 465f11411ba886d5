"""Simulations on worker threads, under the name notebooks have long used:
what ``stirling_sim.model.workers`` exports (``run_on_threads``, ``Flag``,
``Cancelled``)."""

from .model.workers import *  # noqa: F401,F403
from .model.workers import __all__  # noqa: F401
