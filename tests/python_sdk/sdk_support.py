"""Helpers shared by the qel_py_sdk tests."""

import contextlib
import copy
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


# JSON values of every type, for keys that expect another one.
ODD_JSON_VALUES = [None, True, -1, 2**64, 1e308, "text", [], {}, [1, "x"]]


def documents_with_odd_values(document):
    """Yields (key path, document) with the value at each key path of `document`,
    and at each array element, replaced by each of ODD_JSON_VALUES in turn."""

    def key_paths(node, prefix=()):
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        for key, value in items:
            yield prefix + (key,)
            yield from key_paths(value, prefix + (key,))

    for path in list(key_paths(document)):
        for value in ODD_JSON_VALUES:
            changed = copy.deepcopy(document)
            node = changed
            for key in path[:-1]:
                node = node[key]
            node[path[-1]] = value
            yield path, changed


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
