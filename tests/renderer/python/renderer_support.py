"""Helpers shared by the qel_py_renderer tests: our host-memory CUDA driver,
the engine's log lines and fresh interpreters."""

import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from engine_process import HOST_CUDA, Cuda, cuda, engine_log  # noqa: E402,F401


def has_line(lines, text):
    return any(line.endswith(text) for line in lines)


def run_python(code, **environment):
    """Runs `code` in a fresh interpreter, with `environment` added to ours;
    returns (exit status, stdout, stderr)."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=dict(os.environ, **environment), timeout=300)
    return result.returncode, result.stdout, result.stderr
