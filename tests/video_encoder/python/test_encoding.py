"""Streams of a moving test pattern, encoded from CUDA memory and decoded with
ffmpeg/ffprobe: picture quality, IDR placement, forced IDR frames, GOP of one,
rate changes, the output layout, a start-up that is retried, frames that
outgrow their raw picture, and calls from other threads."""

import os
import tempfile
import threading
import unittest

import numpy as np

import video_support as vs

cuda = vs.cuda()  # our driver first: the module binds "libcuda.so.1" by name
import qel_py_video_encoder as ve  # noqa: E402


class Session:
    """A started encoder with a CUDA frame and a host output buffer."""

    def __init__(self, width, height, **settings):
        self.width, self.height = width, height
        params = ve.VideoEncoderStartupParams()
        params.frameWidth, params.frameHeight = width, height
        for key, value in settings.items():
            setattr(params, key, value)
        self.encoder = ve.GPUVideoEncoder()
        with vs.engine_log() as self.startup_log:
            self.encoder.startup(params)
        self.frame = cuda.alloc(width * height * 3)
        size = self.encoder.max_buffer_size()
        self.output = np.zeros(max(size, 1), np.uint8)
        self.chunks = []

    def encode(self, rgb):
        cuda.upload(self.frame, rgb)
        n = self.encoder.encode_frame_srgb_to_cpu(self.frame, self.output.ctypes.data)
        self.chunks.append(self.output[:n].tobytes())
        return n

    def write(self, directory):
        path = os.path.join(directory, "stream.h264")
        with open(path, "wb") as f:
            for chunk in self.chunks:
                f.write(chunk)
        return path

    def close(self):
        cuda.free(self.frame)
        with vs.engine_log() as lines:
            self.encoder.shutdown()
        return lines


class EncodingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qel_video_")
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            lines = s.close()
            self.assertFalse([l for l in lines if "leak" in l.lower()], lines)
        self.dir.cleanup()

    def session(self, width, height, **settings):
        s = Session(width, height, **settings)
        self.sessions.append(s)
        return s

    def key_frames(self, s):
        return [i for i, (_, key, _) in enumerate(vs.probe_frames(s.write(self.dir.name))) if key]

    def test_default_bit_rate_keeps_the_picture(self):
        for width, height, count in ((1920, 1080, 12), (1280, 720, 20)):
            with self.subTest(size=f"{width}x{height}"):
                s = self.session(width, height)
                if width == 1920:
                    # The largest frame x264 can make, three raw macroblocks each, and the parameter sets.
                    self.assertEqual(s.encoder.max_buffer_size(), 9405440)
                frames = [vs.moving_pattern(width, height, i) for i in range(count)]
                for frame in frames:
                    self.assertGreater(s.encode(frame), 0)
                decoded = vs.decode(s.write(self.dir.name), width, height)
                self.assertEqual(len(decoded), count)
                for i in range(count):
                    self.assertGreater(vs.psnr(decoded[i], frames[i]), 35.0, f"frame {i}")
                stream = vs.probe_stream(os.path.join(self.dir.name, "stream.h264"))
                self.assertEqual((stream["width"], stream["height"], stream["profile"]), (width, height, "Main"))
                self.sessions.remove(s)
                s.close()

    def test_idr_frames_fall_at_every_gop_start(self):
        s = self.session(320, 180)
        for i in range(125):
            self.assertEqual(s.encoder.next_frame_is_idr(), i % 60 == 0, f"frame {i}")
            s.encode(vs.moving_pattern(320, 180, i))
        self.assertEqual(self.key_frames(s), [0, 60, 120])

    def test_a_forced_idr_frame_moves_the_next_one(self):
        s = self.session(320, 180)
        for i in range(75):
            if i == 11:
                s.encoder.force_next_frame_as_idr()
                self.assertTrue(s.encoder.next_frame_is_idr())
            s.encode(vs.moving_pattern(320, 180, i))
        self.assertEqual(self.key_frames(s), [0, 11, 71])

    def test_a_gop_of_one_makes_every_frame_an_idr_frame(self):
        s = self.session(320, 180, gopSize=1)
        for i in range(8):
            self.assertTrue(s.encoder.next_frame_is_idr())
            s.encode(vs.moving_pattern(320, 180, i))
        self.assertEqual(self.key_frames(s), list(range(8)))
        self.assertEqual(len(vs.decode(s.write(self.dir.name), 320, 180)), 8)

    def test_idr_output_begins_with_the_parameter_sets(self):
        s = self.session(320, 180)
        first = s.encode(vs.moving_pattern(320, 180, 0))
        self.assertFalse(s.encoder.next_frame_is_idr())
        second = s.encode(vs.moving_pattern(320, 180, 1))
        s.encoder.force_next_frame_as_idr()
        s.encode(vs.moving_pattern(320, 180, 2))
        self.assertGreater(first, 0)
        self.assertLessEqual(first, s.encoder.max_buffer_size())
        self.assertGreater(second, 0)
        sps = b"\x00\x00\x00\x01\x67"
        self.assertTrue(s.chunks[0].startswith(sps))
        self.assertFalse(s.chunks[1].startswith(sps))
        self.assertTrue(s.chunks[2].startswith(sps))
        # The parameter sets are the same bytes both times.
        slice_at = [c.find(b"\x00\x00\x01\x65") for c in (s.chunks[0], s.chunks[2])]
        self.assertEqual(s.chunks[0][:slice_at[0]], s.chunks[2][:slice_at[1]])

    def test_rate_changes_take_no_idr_frame_and_the_stream_follows_them(self):
        width, height = 640, 360
        s = self.session(width, height, bitrate=3000000, frameRate=30, gopSize=1000)
        # A rate set before the first frame holds from that frame on.
        s.encoder.set_encoding_parameters(1500000, 30)
        pattern = [vs.moving_pattern(width, height, i) for i in range(60)]
        sizes = []

        def run(count, start):
            for i in range(count):
                sizes.append(s.encode(pattern[(start + i) % 60]))

        def measured(first, end, frame_rate):
            return sum(sizes[first:end]) * 8 * frame_rate / (end - first)

        run(90, 0)
        s.encoder.set_encoding_parameters(750000, 30)
        self.assertFalse(s.encoder.next_frame_is_idr())
        run(120, 90)
        s.encoder.set_encoding_parameters(750000, 15)
        run(120, 210)
        for (first, end, rate, target) in ((30, 90, 30, 1500000), (150, 210, 30, 750000), (270, 330, 15, 750000)):
            with self.subTest(target=target, frame_rate=rate):
                self.assertLess(abs(measured(first, end, rate) - target), 0.15 * target)
        self.assertEqual(self.key_frames(s), [0])

    def test_failed_startups_can_be_followed_by_one_that_works(self):
        cases = [
            ((321, 180), {}, "startup: The frame size 321x180 cannot be encoded"),
            ((320, 180), {"gopSize": 0}, "startup: gopSize, frameRate and bitrate must be at least 1."),
            ((320, 180), {"cudaDevice": 7}, "startup: No CUDA device"),
        ]
        for size, settings, message in cases:
            with self.subTest(message=message):
                failed = Session(*size, **settings)
                self.assertTrue(any(message in l for l in failed.startup_log), failed.startup_log)
                self.assertTrue(any("startup: The video encoder did not start" in l for l in failed.startup_log))
                self.assertEqual(failed.encoder.max_buffer_size(), 0)
                self.assertFalse(failed.encoder.next_frame_is_idr())
                lines = failed.close()
                self.assertIn("[ERROR][GPUVideoEncoder] shutdown: Video Encoder not started.", lines)
                self.assertFalse([l for l in lines if "leak" in l.lower()], lines)
        s = self.session(320, 180)
        self.assertTrue(s.encoder.next_frame_is_idr())
        self.assertGreater(s.encode(vs.moving_pattern(320, 180, 0)), 0)

    def test_noisy_and_flat_frames_of_every_size_come_back_whole(self):
        # Noise at the lowest quantiser outgrows the raw picture; a flat frame
        # is the smallest. Neither may be lost, at the default rate or at one
        # so high that the quantiser stays at its lowest.
        rng = np.random.default_rng(7)
        rates = ({}, {"bitrate": 4000000000, "frameRate": 1})
        sizes = ((2, 2), (4, 4), (16, 16), (18, 14), (128, 128), (256, 256), (320, 240), (1920, 1080))
        for (width, height), rate in [(size, rate) for size in sizes for rate in rates]:
            with self.subTest(size=f"{width}x{height}", **rate):
                s = Session(width, height, **rate)
                flat = np.full((height, width, 3), 128, np.uint8)
                frames = [rng.integers(0, 256, (height, width, 3), dtype=np.uint8),
                          rng.integers(0, 2, (height, width, 3), dtype=np.uint8) * 255, flat, flat.copy()]
                try:
                    for i, frame in enumerate(frames):
                        n = s.encode(frame)
                        self.assertGreater(n, 0, f"frame {i}")
                        self.assertLessEqual(n, s.encoder.max_buffer_size(), f"frame {i}")
                    decoded = vs.decode(s.write(self.dir.name), width, height)
                    self.assertEqual(len(decoded), len(frames))
                    self.assertGreater(vs.psnr(decoded[-1], flat), 35.0)
                finally:
                    lines = s.close()
                self.assertFalse([l for l in lines if "leak" in l.lower()], lines)

    def test_calls_from_another_thread_are_refused(self):
        s = self.session(64, 64)
        results = []

        def worker():
            results.append(s.encoder.encode_frame_srgb_to_cpu(s.frame, s.output.ctypes.data))
            results.append(s.encoder.next_frame_is_idr())
            results.append(s.encoder.max_buffer_size())
            s.encoder.shutdown()

        with vs.engine_log() as lines:
            thread = threading.Thread(target=worker)
            thread.start()
            thread.join()
        self.assertEqual(results, [0, False, 0])
        for name in ("encode_frame_srgb_to_cpu", "next_frame_is_idr", "max_buffer_size", "shutdown"):
            self.assertIn(f"[ERROR][GPUVideoEncoder] {name}: Called from a thread other than the one that started "
                          "the encoder.", lines)
        self.assertFalse([l for l in lines if "leak" in l.lower()], lines)
        # The encoder is untouched: its own thread goes on, and shuts it down in tearDown.
        self.assertTrue(s.encoder.next_frame_is_idr())
        self.assertGreater(s.encode(vs.moving_pattern(64, 64, 0)), 0)

    def test_a_frame_outside_cuda_memory_is_not_encoded(self):
        s = self.session(320, 180)
        host = np.zeros(320 * 180 * 3, np.uint8)
        s.output[:4] = 7
        with vs.engine_log() as lines:
            n = s.encoder.encode_frame_srgb_to_cpu(host.ctypes.data, s.output.ctypes.data)
        self.assertEqual(n, 0)
        self.assertTrue(any("Failed to copy the frame from CUDA memory" in l for l in lines), lines)
        self.assertEqual(list(s.output[:4]), [7, 7, 7, 7])
        self.assertTrue(s.encoder.next_frame_is_idr())


if __name__ == "__main__":
    unittest.main()
