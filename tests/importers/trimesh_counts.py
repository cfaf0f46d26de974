"""Prints, for each model file given, what trimesh reads: the triangle count and
the bounding box in the file's own axes, one JSON object per line."""
import json
import sys

import trimesh


def main():
    for path in sys.argv[1:]:
        mesh = trimesh.load(path, force="mesh", process=False)
        lo, hi = mesh.bounds
        print(json.dumps({"path": path, "faces": int(len(mesh.faces)), "lo": lo.tolist(), "hi": hi.tolist()}))


if __name__ == "__main__":
    main()
