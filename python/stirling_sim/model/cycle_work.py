"""The works of one cycle at one speed, as the model summed them: the areas
of the P–V diagram's loops, which the figures and the page write beside
the loops."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .run import Run

__all__ = ["loop_works", "net_work"]


def loop_works(run: Run, speed: float) -> tuple[float, float, float]:
    """The areas (J) of the P–V diagram's loops: the expansion space's, the
    compression space's and the dead-space pressure's against the engine's
    volume.

    The working spaces' are the cycle's piston works as the model sums them
    (the expansion space's positive, the compression space's negative); the
    dead-space loop's is the net work less the pumping loss's work (which is
    negative): larger than the net work by the work spent on the flow
    through the tubes, and not a work the engine does.
    """
    row = run.summary(speed)
    pumping_work = row["pumping_power_w"] / row["speed_hz"]
    return float(row["exp_work_j"]), float(row["comp_work_j"]), float(row["net_work_j"] - pumping_work)


def net_work(run: Run, speed: float) -> float:
    """The net work of one cycle (J) as the model sums it: the expansion
    space's work plus the compression space's."""
    return float(run.summary(speed)["net_work_j"])
