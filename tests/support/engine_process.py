"""Helpers shared by the Python tests of the modules that use CUDA: our
host-memory CUDA driver as a caller drives it, and the engine's log lines."""

import contextlib
import ctypes
import os
import sys
import tempfile

HOST_CUDA = os.environ.get("QEL_HOST_CUDA_LIBRARY", "")


class Cuda:
    """What a caller does with CUDA: initialises the driver, holds a context and
    keeps its state in device memory. Loaded before a module binds
    "libcuda.so.1" by name, so that it finds this one."""

    def __init__(self):
        self.lib = ctypes.CDLL(HOST_CUDA, mode=ctypes.RTLD_GLOBAL)
        self._check(self.lib.cuInit(0), "cuInit")
        device = ctypes.c_int(0)
        self._check(self.lib.cuDeviceGet(ctypes.byref(device), 0), "cuDeviceGet")
        self.context = ctypes.c_void_p()
        self._check(self.lib.cuDevicePrimaryCtxRetain(ctypes.byref(self.context), device), "retain")
        self._check(self.lib.cuCtxPushCurrent_v2(self.context), "push")

    @staticmethod
    def _check(result, what):
        if result != 0:
            raise RuntimeError(f"{what} failed with CUDA error {result}")

    def alloc(self, size):
        pointer = ctypes.c_uint64()
        self._check(self.lib.cuMemAlloc_v2(ctypes.byref(pointer), ctypes.c_size_t(size)), "cuMemAlloc")
        return pointer.value

    def free(self, pointer):
        self._check(self.lib.cuMemFree_v2(ctypes.c_uint64(pointer)), "cuMemFree")

    def upload(self, pointer, array):
        import numpy as np
        data = np.ascontiguousarray(array)
        self._check(
            self.lib.cuMemcpyHtoD_v2(ctypes.c_uint64(pointer), data.ctypes.data_as(ctypes.c_void_p),
                                     ctypes.c_size_t(data.nbytes)),
            "cuMemcpyHtoD")


_cuda = None


def cuda():
    global _cuda
    if _cuda is None:
        _cuda = Cuda()
    return _cuda


@contextlib.contextmanager
def engine_log():
    """Collects what the engine logger prints to the process's standard output
    (through C stdio, so the descriptor itself is redirected)."""
    lines = []
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+b") as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield lines
        finally:
            ctypes.CDLL(None).fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            lines.extend(sink.read().decode("utf-8", "replace").splitlines())
