"""Design studies: vary an engine deck's values over a grid, a sample or an
optimiser's search, run every variant's sweep on worker processes of this
machine or on a Dask cluster, and keep what each gives; or fit deck values
to measurements of the engine (``[calibrate]``), each evaluation's
operating points run on the same workers.

    from stirling_sim.study import read_study, run_study

    study = read_study("examples/helium-phase-diameter.toml")
    table = run_study(study, workers=2)   # the variants, as variants.csv holds them

The study file is read and checked by ``file`` (the top level in ``top``,
each mode in ``grid``, ``sample``, ``optimize`` and ``calibrate``, the
rules in ``derived``); a variant's task is ``variant``, the folder's record
``ledger`` (a brake objective's task and folder ``brake_variant`` and
``brake_ledger``), the run of the tasks ``cluster`` (on ``pool``'s local
workers or a Dask cluster), the optimiser's search ``optimize``, best.deck
and the figures ``report``, a best at the end of its range ``edges``, and
the whole study ``run``. A calibration is the subpackage ``calibrate``:
its table, task, residuals, folder, evaluations, fit and outputs.
"""

from ..files.folders import FolderError, FolderWriteError
from .calibrate import Calibrate, FitStopped
from .checks import StudyError
from .cluster import ClusterError, StudyResult, check_scheduler_address
from .derived import Derivation, Rule
from .file import Study, read_study
from .grid import Grid
from .objective import Objective
from .optimize import Optimize
from .run import StudyInterrupted, StudySummary, execute_study, read_variants, run_study
from .sample import Sample
from .values import Range, variant_id

__all__ = [
    "Calibrate",
    "ClusterError",
    "Derivation",
    "FolderError",
    "FitStopped",
    "FolderWriteError",
    "Grid",
    "Objective",
    "Optimize",
    "Range",
    "Rule",
    "Sample",
    "Study",
    "StudyError",
    "StudyInterrupted",
    "StudyResult",
    "StudySummary",
    "check_scheduler_address",
    "execute_study",
    "read_study",
    "read_variants",
    "run_study",
    "variant_id",
]
