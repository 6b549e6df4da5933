"""Child interpreters for the tests that could crash or hang.

A crash or a hang in a child fails one named case, in the plain and in the
sanitized build, instead of the whole run.
"""

import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

import _korvane

HERE = pathlib.Path(__file__).resolve().parent


def child_env():
    """The environment of a child: this build and the tests' helpers first on its path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(_korvane.__file__).parent), str(HERE)] +
                                        env.get("PYTHONPATH", "").split(os.pathsep))
    return env


def run_session(command, env, timeout, cwd=None):
    """Runs `command` in a session of its own; returns (returncode, stdout,
    stderr). On a timeout the whole session is ended, the processes the
    child forked included, and the test fails."""
    child = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"the child hung for {timeout} s:\n{out}\n{err}")
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)  # processes left behind by a failure
    return child.returncode, out, err


def run_child(code, tmp_path, timeout=300):
    """Runs `code` in a fresh interpreter (see run_session), with the folder
    `tmp_path` as its argument; returns its output."""
    returncode, out, err = run_session([sys.executable, "-c", textwrap.dedent(code), str(tmp_path)], child_env(),
                                       timeout)
    assert returncode == 0, f"child failed ({returncode}):\n{out}\n{err}"
    return out
