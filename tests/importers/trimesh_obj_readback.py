"""Prints what trimesh reads from one OBJ file, vertex order kept: a line
"v x y z r g b a" per vertex (colour bytes) and "f a b c" per face (0-based)."""
import sys

import trimesh


def main():
    mesh = trimesh.load(sys.argv[1], force="mesh", process=False)
    colors = mesh.visual.vertex_colors
    for p, c in zip(mesh.vertices, colors):
        print("v %.9g %.9g %.9g %d %d %d %d" % (p[0], p[1], p[2], c[0], c[1], c[2], c[3]))
    for f in mesh.faces:
        print("f %d %d %d" % tuple(f))


if __name__ == "__main__":
    main()
