"""The module's face: attributes, the start-up record, every method before
start-up, and start-ups that fail (missing resources) tearing down cleanly."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import video_support as vs

vs.cuda()  # our driver first: the module binds "libcuda.so.1" by name
import qel_py_video_encoder as ve  # noqa: E402


def run_python(code, path):
    """Runs `code` in a fresh interpreter that imports the module from `path`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([path, os.path.dirname(os.path.abspath(vs.__file__))])
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env, timeout=300)
    return result.returncode, result.stdout, result.stderr


class ModuleTest(unittest.TestCase):
    def test_attributes(self):
        self.assertEqual(ve.__version__, "0.1.6")
        self.assertTrue(ve.__doc__.startswith("Qel GPU video encoder bindings"))
        self.assertEqual(ve.GPUVideoEncoder.__doc__,
                         "GPU video encoder. Consumes CUDA frame buffers and produces compressed bitstreams on the CPU.")
        self.assertEqual(ve.VideoEncoderStartupParams.__doc__, "Parameters passed to GPUVideoEncoder.startup.")

    def test_startup_params_defaults_and_ranges(self):
        p = ve.VideoEncoderStartupParams()
        self.assertEqual((p.cudaDevice, p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize),
                         (0, 1920, 1080, 40000000, 60, 60))
        p.cudaDevice = 4294967295
        self.assertEqual(p.cudaDevice, 4294967295)
        for bad in (4294967296, -1, 1.5, None):
            with self.subTest(value=bad), self.assertRaises(TypeError):
                p.cudaDevice = bad
        with self.assertRaises(TypeError):
            p.frameWidth = 2.0

    def test_every_method_before_startup_logs_and_returns_nothing_useful(self):
        encoder = ve.GPUVideoEncoder()
        cases = [
            ("max_buffer_size", lambda: encoder.max_buffer_size(), 0),
            ("next_frame_is_idr", lambda: encoder.next_frame_is_idr(), False),
            ("encode_frame_srgb_to_cpu", lambda: encoder.encode_frame_srgb_to_cpu(1, 1), 0),
            ("set_encoding_parameters", lambda: encoder.set_encoding_parameters(1000, 30), None),
            ("force_next_frame_as_idr", lambda: encoder.force_next_frame_as_idr(), None),
            ("shutdown", lambda: encoder.shutdown(), None),
        ]
        for name, call, expected in cases:
            with self.subTest(method=name):
                with vs.engine_log() as lines:
                    result = call()
                self.assertEqual(result, expected)
                self.assertIs(type(result), type(expected))
                self.assertIn(f"[ERROR][GPUVideoEncoder] {name}: Video Encoder not started.", lines)


class MissingCudaDriverTest(unittest.TestCase):
    def test_startup_without_the_driver_raises_and_the_interpreter_goes_on(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.dirname(ve.__file__)
        env["LD_LIBRARY_PATH"] = "/nonexistent"  # no libcuda.so.1 to be found, and none preloaded
        code = """
            import qel_py_video_encoder as ve
            e = ve.GPUVideoEncoder()
            try:
                e.startup(ve.VideoEncoderStartupParams())
            except RuntimeError as error:
                print("raised:", error)
            finally:
                print("finally ran")
            print("size", e.max_buffer_size())
        """
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("raised: startup: The CUDA driver library libcuda.so.1 could not be loaded; the encoder is not "
                      "started.", result.stdout)
        self.assertIn("finally ran", result.stdout)
        self.assertIn("size 0", result.stdout)


class FailedStartupTest(unittest.TestCase):
    """The module file in a directory of its own, with resources missing."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qel_video_module_")
        shutil.copy(ve.__file__, self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    CODE = """
        import video_support as vs
        vs.cuda()
        import qel_py_video_encoder as ve
        e = ve.GPUVideoEncoder()
        e.startup(ve.VideoEncoderStartupParams())
        print("idr", e.next_frame_is_idr(), "size", e.max_buffer_size(), "bytes", e.encode_frame_srgb_to_cpu(1, 1))
        e.shutdown()
        print("down")
    """

    def run_module(self):
        status, out, err = run_python(self.CODE, self.dir)
        self.assertEqual(status, 0, err)
        self.assertIn("idr False size 0 bytes 0", out)
        self.assertIn("down", out)
        self.assertIn("shutdown: Video Encoder not started.", out)
        self.assertNotIn("Memory leak detected", out)
        self.assertNotIn("Leak detected", out)
        return out

    def test_missing_assets_directory(self):
        out = self.run_module()
        self.assertIn("startup: Internal resources path does not exist or is not a directory: "
                      + os.path.join(self.dir, "assets"), out)

    def test_assets_without_shader_library_gives_back_the_device(self):
        os.mkdir(os.path.join(self.dir, "assets"))
        out = self.run_module()
        self.assertIn("startup: Failed to load the shader library.", out)
        self.assertIn("next_frame_is_idr: Video Encoder not started.", out)


if __name__ == "__main__":
    unittest.main()
