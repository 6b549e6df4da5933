import os

import pytest

# The sanitized run executes the same tests; heavy cases may shrink there.
SANITIZED = os.environ.get("KORVANE_SANITIZED") == "1"


@pytest.fixture
def tmp_file(tmp_path):
    """Factory for paths inside the test's temporary folder."""
    return lambda name: str(tmp_path / name)
