import pytest


@pytest.fixture
def tmp_file(tmp_path):
    """Factory for paths inside the test's temporary folder."""
    return lambda name: str(tmp_path / name)
