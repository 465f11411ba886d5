"""The package's version: the one place it is written. The CMake project,
the pip build and ``stirling --version`` all read it from here."""

__version__ = "0.4.0"
