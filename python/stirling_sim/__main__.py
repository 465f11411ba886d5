"""python3 -m stirling_sim: the stirling command."""

import sys

from .cli import main

sys.exit(main())
