"""The package's version, written here only: the build reads it from this file."""

__version__ = "0.1.0"
