"""Frames leave the engine as PyTorch tensors of their own: exported from the
CUDA memory that holds them (host memory on our driver, so a CPU tensor),
shaped (H, W, 3), uint8, and unchanged by what later frames write."""

import ctypes
import unittest

import numpy as np
import torch

from renderer_support import cuda
import qel_frame_export_probe as probe


class FrameExport(unittest.TestCase):
    def upload(self, pointer, array):
        data = np.ascontiguousarray(array)
        self.assertEqual(cuda().lib.cuMemcpyHtoD_v2(ctypes.c_uint64(pointer), data.ctypes.data_as(ctypes.c_void_p),
                                                    ctypes.c_size_t(data.nbytes)), 0)

    def test_a_frame_becomes_a_tensor_that_later_frames_leave_alone(self):
        width, height = 7, 5
        frame = (np.arange(height * width * 3, dtype=np.uint32) * 37 % 251).astype(np.uint8).reshape(height, width, 3)
        pointer = cuda().alloc(64 * 64 * 3)  # the output is sized for the largest viewport
        try:
            self.upload(pointer, frame)
            first = probe.export(pointer, width, height)
            self.assertIsInstance(first, torch.Tensor)
            self.assertEqual(tuple(first.shape), (height, width, 3))
            self.assertEqual(first.dtype, torch.uint8)
            self.assertEqual(first.device.type, "cpu")
            self.assertTrue(first.is_contiguous())
            np.testing.assert_array_equal(first.numpy(), frame)

            self.upload(pointer, np.zeros_like(frame))  # the next frame
            second = probe.export(pointer, width, height)
            np.testing.assert_array_equal(first.numpy(), frame)
            self.assertEqual(int(second.sum()), 0)
            self.assertNotEqual(first.data_ptr(), second.data_ptr())
            self.assertNotEqual(first.data_ptr(), pointer)
        finally:
            cuda().free(pointer)


if __name__ == "__main__":
    unittest.main()
