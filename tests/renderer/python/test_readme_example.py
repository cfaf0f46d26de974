"""The Python example the README opens with, taken from README.md as it
stands and run as a user would paste it: it renders a frame and encodes it,
and the stream decodes."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def readme_example():
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)
    return blocks[0] if blocks else None


class ReadmeExample(unittest.TestCase):
    def test_the_example_renders_and_encodes_a_frame(self):
        code = readme_example()
        self.assertIsNotNone(code, "README.md has no Python example")
        directory = tempfile.mkdtemp(prefix="qel_readme_")
        try:
            result = subprocess.run([sys.executable, "-c", code], cwd=directory, capture_output=True, text=True,
                                    env=dict(os.environ), timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
            self.assertIn("torch.Size([240, 320, 3]) torch.uint8", result.stdout)
            self.assertNotIn("Memory leak detected", result.stdout)
            self.assertNotIn("[ERROR]", result.stdout)
            decoded = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", "frame.h264", "-f", "rawvideo",
                                      "-pix_fmt", "rgb24", "-"], cwd=directory, capture_output=True, timeout=120)
            self.assertEqual(decoded.returncode, 0, decoded.stderr)
            self.assertEqual(len(decoded.stdout), 320 * 240 * 3)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
