"""Frames of small glTF quads written here, each in its own file of one
folder, as the renderer draws them from a scene file.

- Under a grey sky, Forward's image-based light is scaled by the material's
  occlusion: a metallicRoughness texture whose (unused) red is 0 must not
  darken its quad, an occlusion texture must, by its red. The reference path
  tracer, which takes no occlusion map, shows each quad unoccluded.
- Unnamed materials of two files are the files' own: a red and a blue quad.
- An emissive ramp is sRGB colour: in a frame without light its quad shows
  the ramp's own bytes, although another material of the file reads the same
  image as linear roughness and metalness first.
- A scene file's material overrides read one image as data (ARM) for one
  quad and as colour (albedo) for the next: the albedo view shows the ramp's
  own bytes, the roughness view its values as data."""

import base64
import json
import os
import shutil
import struct
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, render_cameras, write_constant_hdr, write_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (the renderer takes its vector types)
import qel_py_renderer as r  # noqa: E402

PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))
SIZE = 64
SKY = 0.5
GREY = (0.5, 0.5, 0.5)
# The ramp's bands, 8 texels wide each.
RAMP = (32, 64, 128, 192)
# A camera without a profile exposes at f/4, 1/24 s and ISO 32000:
# shutter x ISO / (120 x N^2).
EXPOSURE = (1.0 / 24.0) * 32000.0 / (120.0 * 4.0 * 4.0)
# Occlusion in red, roughness in green, metalness in blue.
OCCLUSION = 128
PACKED_OCCLUSION = 64


def srgb_to_linear(c):
    c = np.asarray(c, np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(c):
    c = np.asarray(c, np.float64)
    return 255.0 * np.where(c <= 0.0031308, c * 12.92, 1.055 * c ** (1.0 / 2.4) - 0.055)


def quad_buffer():
    """A 2 x 2 quad facing the camera once imported, whose mapping takes file
    axes (x, y, z) to (-z, y, x); uv (0, 0) at its top left."""
    positions = [(0, -1, 1), (0, -1, -1), (0, 1, -1), (0, 1, 1)]
    normals = [(1, 0, 0)] * 4
    uvs = [(0, 1), (1, 1), (1, 0), (0, 0)]
    data = b"".join(struct.pack("<3f", *p) for p in positions)
    data += b"".join(struct.pack("<3f", *n) for n in normals)
    data += b"".join(struct.pack("<2f", *t) for t in uvs)
    data += struct.pack("<6H", 0, 1, 2, 0, 2, 3)
    return data


def write_quad_gltf(path, materials, images=(), used=0):
    """The quad drawn with material `used`; texture i shows image i."""
    data = quad_buffer()
    model = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(data),
                     "uri": "data:application/octet-stream;base64," + base64.b64encode(data).decode()}],
        "bufferViews": [{"buffer": 0, "byteOffset": offset, "byteLength": length}
                        for offset, length in ((0, 48), (48, 48), (96, 32), (128, 12))],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
                       "min": [0, -1, -1], "max": [0, 1, 1]},
                      {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
                      {"bufferView": 3, "componentType": 5123, "count": 6, "type": "SCALAR"}],
        "materials": materials,
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3,
                                    "material": used}]}],
    }
    if images:
        model["images"] = [{"uri": name} for name in images]
        model["textures"] = [{"source": i} for i in range(len(images))]
    with open(path, "w") as f:
        json.dump(model, f)


def write_texture(path, texel, width=4, height=4):
    write_png(path, np.tile(np.asarray(texel, np.uint8), (height, width, 1)))


def surface(colour, name=None, **textures):
    """A rough dielectric of base colour `colour`; `textures` by glTF key."""
    material = {"doubleSided": True,
                "pbrMetallicRoughness": {"baseColorFactor": list(colour) + [1], "metallicFactor": 0.0,
                                         "roughnessFactor": 1.0}}
    if name:
        material["name"] = name
    for key, index in textures.items():
        if key == "metallicRoughnessTexture":
            material["pbrMetallicRoughness"][key] = {"index": index}
        else:
            material[key] = {"index": index}
    return material


def render(directory, name, quads, mode, sky, spp=1, overrides=None, view=None):
    """{quad file: (SIZE, SIZE, 3) uint8 frame of the camera in front of it};
    `overrides` maps a quad file to its instance's material override, `view`
    is the Debug mode's channel."""
    instances, cameras = [], []
    for i, quad in enumerate(quads):
        x = 4.0 * i
        instances.append({"uuid": 100 + i, "name": quad, "position": [x, 0, 0], "rotation": [0, 0, 0, 1],
                          "scale": [1, 1, 1], "instance_type": "mesh", "uri": "models/" + quad})
        if overrides and quad in overrides:
            instances[-1]["material_override"] = overrides[quad]
        cameras.append({"uuid": 200 + i, "position": [x, 0, 2.5], "rotation": [0, 0, 0, 1],
                        "resolution": [SIZE, SIZE], "spp": spp})
    scene = {"version": 1, "instance_array": instances, "camera_array": cameras}
    if sky:
        write_constant_hdr(os.path.join(directory, "grey.hdr"), SKY)
        scene["environment_map_array"] = [{"uuid": 4, "texture": "grey.hdr", "layout": "long_lat"}]
    path = os.path.join(directory, name + ".json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return render_cameras(path, quads, SIZE, mode, sky=sky, debug_view=view)


def centre(frame, half=8):
    return frame[SIZE // 2 - half:SIZE // 2 + half, SIZE // 2 - half:SIZE // 2 + half].reshape(-1, 3)


def ramp_bands(test, frame):
    """The mean of each ramp band's middle third on the middle rows; the quad
    is the lit span of the middle row."""
    row = frame[SIZE // 2].astype(np.float64).mean(axis=1)
    lit = np.nonzero(row > 8)[0]
    test.assertGreater(len(lit), 16, row)
    left, width = lit[0], lit[-1] + 1 - lit[0]
    shown = []
    for i in range(len(RAMP)):
        a = int(left + width * (i + 1 / 3) / len(RAMP))
        b = int(left + width * (i + 2 / 3) / len(RAMP))
        shown.append(frame[SIZE // 2 - 4:SIZE // 2 + 4, a:b].astype(np.float64).mean())
    return shown


class GltfMaterialFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qel_gltf_frames_")
        models = os.path.join(cls.dir, "models")
        os.makedirs(models)
        write_texture(os.path.join(models, "mr.png"), (0, 255, 0))
        write_texture(os.path.join(models, "occlusion.png"), (OCCLUSION, 0, 0))
        write_texture(os.path.join(models, "packed.png"), (PACKED_OCCLUSION, 255, 0))
        ramp = np.zeros((4, 8 * len(RAMP), 3), np.uint8)
        for i, value in enumerate(RAMP):
            ramp[:, 8 * i:8 * (i + 1)] = value
        write_png(os.path.join(models, "ramp.png"), ramp)
        m = lambda name: os.path.join(models, name)  # noqa: E731
        write_quad_gltf(m("no_occlusion.gltf"), [surface(GREY, "no_occlusion", metallicRoughnessTexture=0)], ["mr.png"])
        write_quad_gltf(m("own_occlusion.gltf"),
                        [surface(GREY, "own_occlusion", metallicRoughnessTexture=0, occlusionTexture=1)],
                        ["mr.png", "occlusion.png"])
        write_quad_gltf(m("packed.gltf"), [surface(GREY, "packed", metallicRoughnessTexture=0, occlusionTexture=0)],
                        ["packed.png"])
        write_quad_gltf(m("red.gltf"), [surface((0.8, 0.05, 0.05))])
        write_quad_gltf(m("blue.gltf"), [surface((0.05, 0.05, 0.8))])
        glow = {"name": "glow", "emissiveTexture": {"index": 0}, "emissiveFactor": [1, 1, 1],
                "pbrMetallicRoughness": {"baseColorFactor": [0, 0, 0, 1]}}
        rough = {"name": "rough", "pbrMetallicRoughness": {"metallicRoughnessTexture": {"index": 0}}}
        write_quad_gltf(m("glow.gltf"), [rough, glow], ["ramp.png"], used=1)
        write_quad_gltf(m("data.gltf"), [surface((1, 1, 1), "data")])
        write_quad_gltf(m("colour.gltf"), [surface((1, 1, 1), "colour")])
        os.makedirs(PNG_DIR, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def look(self, name, frame):
        write_png(os.path.join(PNG_DIR, f"gltf_{name}.png"), frame)

    def test_occlusion_comes_from_the_occlusion_texture(self):
        quads = ["no_occlusion.gltf", "own_occlusion.gltf", "packed.gltf"]
        forward = render(self.dir, "lit", quads, r.ERenderMode.Forward, sky=True)
        traced = render(self.dir, "lit_traced", quads, r.ERenderMode.RefPathTracer, sky=True, spp=64)
        # The occlusion of each quad's ARM texel, as the importer combined it.
        for quad, occlusion in zip(quads, (1.0, OCCLUSION / 255.0, PACKED_OCCLUSION / 255.0)):
            with self.subTest(quad):
                self.look(quad.replace(".gltf", "_forward"), forward[quad])
                self.look(quad.replace(".gltf", "_traced"), traced[quad])
                lit = srgb_to_linear(centre(forward[quad])).mean()
                reference = srgb_to_linear(centre(traced[quad])).mean()
                self.assertGreater(reference, 0.1, quad)
                # Measured: Forward's unoccluded light is 1.6% above the traced one.
                self.assertAlmostEqual(lit / reference, occlusion, delta=0.05, msg=f"{quad}: {lit} / {reference}")

    def test_unnamed_materials_of_two_files_are_their_own(self):
        quads = ["red.gltf", "blue.gltf"]
        frames = render(self.dir, "colours", quads, r.ERenderMode.Forward, sky=True)
        for quad, channel in zip(quads, (0, 2)):
            with self.subTest(quad):
                self.look(quad.replace(".gltf", ""), frames[quad])
                mean = centre(frames[quad]).astype(np.float64).mean(axis=0)
                self.assertGreater(mean[channel], 100, mean)
                self.assertGreater(mean[channel], 3 * mean[2 - channel], mean)

    def test_emissive_ramp_shows_its_srgb_bytes(self):
        frame = render(self.dir, "glow", ["glow.gltf"], r.ERenderMode.Forward, sky=False)["glow.gltf"]
        self.look("glow", frame)
        shown = ramp_bands(self, frame)
        # Decoded from sRGB, lit by nothing, exposed and encoded again (read
        # as linear, the band of 64 would show 116 instead of 53).
        expected = linear_to_srgb(EXPOSURE * srgb_to_linear(RAMP))
        np.testing.assert_allclose(shown, expected, atol=3)

    def test_overrides_read_one_image_as_data_and_as_colour(self):
        # The data reading comes first, so that a shared texture would take its colour space.
        quads = ["data.gltf", "colour.gltf"]
        overrides = {"data.gltf": {"arm_texture": "models/ramp.png"},
                     "colour.gltf": {"albedo_texture": "models/ramp.png"}}
        albedo = render(self.dir, "override_albedo", quads, r.ERenderMode.Debug, sky=False, overrides=overrides,
                        view=r.EDebugView.Albedo)["colour.gltf"]
        roughness = render(self.dir, "override_roughness", quads, r.ERenderMode.Debug, sky=False,
                           overrides=overrides, view=r.EDebugView.Roughness)["data.gltf"]
        self.look("override_albedo", albedo)
        self.look("override_roughness", roughness)
        # The views show linear values encoded as sRGB: colour gives back its
        # bytes (read as data, the band of 64 would show 137), data its bytes
        # as values (read as colour, it would show its bytes).
        np.testing.assert_allclose(ramp_bands(self, albedo), RAMP, atol=2)
        np.testing.assert_allclose(ramp_bands(self, roughness), linear_to_srgb(np.asarray(RAMP) / 255.0), atol=2)


if __name__ == "__main__":
    unittest.main()
