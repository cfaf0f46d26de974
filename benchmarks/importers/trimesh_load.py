"""The peer side of the mesh-loading benchmark: loads one model file with
trimesh.load a number of times and prints the mean seconds per load.
Usage: trimesh_load.py FILE REPEATS"""
import sys
import time

import trimesh


def main():
    path, repeats = sys.argv[1], int(sys.argv[2])
    trimesh.load(path, force="mesh")  # warm-up: imports and caches settle
    start = time.perf_counter()
    for _ in range(repeats):
        mesh = trimesh.load(path, force="mesh")
    elapsed = (time.perf_counter() - start) / repeats
    print("%.9f %d" % (elapsed, len(mesh.faces)))


if __name__ == "__main__":
    main()
