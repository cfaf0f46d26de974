"""Helpers shared by the qel_py_sdk tests."""

import contextlib
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest


def f32(value):
    """The single-precision value nearest `value`, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


@contextlib.contextmanager
def engine_log():
    """Collects what the engine logger writes to the process's standard output.

    The logger prints through C stdio, so the file descriptor itself is
    redirected; the collected text is in the yielded list once the block ends.
    """
    lines = []
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+b") as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield lines
        finally:
            _flush_c_stdout()
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            lines.extend(sink.read().decode("utf-8", "replace").splitlines())


def _flush_c_stdout():
    import ctypes

    ctypes.CDLL(None).fflush(None)


def run_python(code, cwd=None):
    """Runs `code` in a fresh interpreter; returns (exit status, stdout, stderr)."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=dict(os.environ),
        timeout=120,
    )
    return result.returncode, result.stdout, result.stderr


class TempDir(unittest.TestCase):
    """A test case with a fresh directory for the files it writes."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)
