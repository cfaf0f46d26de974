"""The peer side of the image decoding benchmark: decodes every listed file from
memory with Pillow, as stored and as RGBA (the engine's output), and prints the
mean CPU seconds of one pass over all the files for each.
Usage: pillow_decode.py REPEATS FILE..."""
import io
import sys
import time

from PIL import Image


def one_pass(blobs, rgba):
    for blob in blobs:
        with Image.open(io.BytesIO(blob)) as image:
            if rgba:
                image.convert("RGBA")
            else:
                image.load()


def main():
    repeats = int(sys.argv[1])
    blobs = []
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            blobs.append(f.read())
    seconds = []
    for rgba in (False, True):
        one_pass(blobs, rgba)  # warm-up: imports and caches settle
        start = time.process_time()
        for _ in range(repeats):
            one_pass(blobs, rgba)
        seconds.append((time.process_time() - start) / repeats)
    print("%.9f %.9f" % tuple(seconds))


if __name__ == "__main__":
    main()
