"""[calibrate] studies: deck values (and loss values) fitted to
measurements of the engine by bounded least squares.

``settings`` reads the [calibrate] table and its measurements files,
``losses`` the losses file and fitted loss values, ``task`` is what a
worker runs (one set of values on one group of operating points),
``residuals`` the relative errors of one evaluated set, ``ledger`` the
study folder's record of the sets, ``evaluate`` their running on the
cluster, ``fit`` the least squares, and ``run`` the whole calibration
with what it writes and prints.
"""

from .residuals import FitStopped
from .settings import Calibrate

__all__ = ["Calibrate", "FitStopped"]
