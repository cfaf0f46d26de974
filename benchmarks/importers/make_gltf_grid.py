"""Writes a binary glTF of a wavy grid: n x n quads (2 n^2 triangles) with
normals and texture coordinates, one material, under a node that translates,
rotates and scales it. Usage: make_gltf_grid.py N OUT.glb"""
import json
import math
import struct
import sys


def grid(n):
    positions, normals, uvs, indices = [], [], [], []
    for j in range(n + 1):
        for i in range(n + 1):
            x, z = i / n - 0.5, j / n - 0.5
            y = 0.05 * math.sin(8.0 * x) * math.cos(6.0 * z)
            dx = 0.05 * 8.0 * math.cos(8.0 * x) * math.cos(6.0 * z)
            dz = -0.05 * 6.0 * math.sin(8.0 * x) * math.sin(6.0 * z)
            length = math.sqrt(dx * dx + 1.0 + dz * dz)
            positions += [x, y + 0.25 * x, z]
            normals += [-dx / length, 1.0 / length, -dz / length]
            uvs += [i / n, j / n]
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            b, c, d = a + 1, a + n + 1, a + n + 2
            indices += [a, c, b, b, c, d]
    return positions, normals, uvs, indices


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    positions, normals, uvs, indices = grid(n)
    count = (n + 1) * (n + 1)
    blobs = [struct.pack("<%df" % len(positions), *positions), struct.pack("<%df" % len(normals), *normals),
             struct.pack("<%df" % len(uvs), *uvs), struct.pack("<%dI" % len(indices), *indices)]
    views, offset = [], 0
    for blob in blobs:
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(blob)})
        offset += len(blob)
    lo = [min(positions[k::3]) for k in range(3)]
    hi = [max(positions[k::3]) for k in range(3)]
    half = math.sqrt(0.5)
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": offset}],
        "bufferViews": views,
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": count, "type": "VEC3", "min": lo, "max": hi},
            {"bufferView": 1, "componentType": 5126, "count": count, "type": "VEC3"},
            {"bufferView": 2, "componentType": 5126, "count": count, "type": "VEC2"},
            {"bufferView": 3, "componentType": 5125, "count": len(indices), "type": "SCALAR"},
        ],
        "materials": [{"name": "surface", "pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.6, 0.4, 1.0]}}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3,
                                    "material": 0}]}],
        "nodes": [{"translation": [1.0, 2.0, 3.0], "children": [1]},
                  {"rotation": [0.0, half, 0.0, half], "scale": [1.0, 2.0, 1.0], "mesh": 0}],
        "scenes": [{"nodes": [0]}],
        "scene": 0,
    }
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    binary = b"".join(blobs)
    binary += b"\0" * (-len(binary) % 4)
    total = 12 + 8 + len(text) + 8 + len(binary)
    with open(out, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, total))
        f.write(struct.pack("<I4s", len(text), b"JSON") + text)
        f.write(struct.pack("<I4s", len(binary), b"BIN\0") + binary)


if __name__ == "__main__":
    main()
