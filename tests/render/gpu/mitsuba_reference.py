"""Renders a frame test's scene with Mitsuba 3 (scalar_rgb) as an independent
reference for the path tracers (the fast and the reference one), and writes
its linear radiance.

    python mitsuba_reference.py scene.json out.raw

scene.json (the test's scene in the renderer's conventions):
    size, spp, max_depth (the longest path, in segments), fov_y (radians,
    vertical), eye [x, y, z], forward [x, y, z],
    up [x, y, z] (the camera's own up axis), environment (constant radiance),
    sun_travel [x, y, z] (direction the light travels), sun_irradiance,
    shapes: [{type: "plane" | "box" | "sphere", position, scale, albedo [r, g, b],
              roughness (perceptual), metalness}]
out.raw: size x size x 3 little-endian float32, rows top first.

Conversions, all here and none in the renderer: unit primitives (plane 1 x 1
in y = 0 facing +y, box of edge 1, sphere of radius 1) become Mitsuba's
rectangle (2 x 2 in z = 0 facing +z), cube (edge 2) and sphere; alpha =
roughness^2; a dielectric is Lambert with its albedo (the renderer's 4% GGX
coat is left out), a metal a GGX conductor whose reflectance is its albedo.
"""

import json
import math
import sys

import mitsuba as mi
import numpy as np

mi.set_variant("scalar_rgb")
from mitsuba import ScalarTransform4f as T  # noqa: E402


def bsdf(shape):
    albedo = shape["albedo"]
    if shape["metalness"] >= 0.5:
        return {"type": "roughconductor", "distribution": "ggx", "alpha": max(shape["roughness"] ** 2, 2e-3),
                "material": "none", "specular_reflectance": {"type": "rgb", "value": albedo}}
    return {"type": "diffuse", "reflectance": {"type": "rgb", "value": albedo}}


def shape_dict(shape):
    p, s = shape["position"], shape["scale"]
    if shape["type"] == "plane":
        to_world = T().translate(p).rotate([1, 0, 0], -90).scale([0.5 * s[0], 0.5 * s[2], 1])
        return {"type": "rectangle", "to_world": to_world, "bsdf": bsdf(shape)}
    if shape["type"] == "box":
        return {"type": "cube", "to_world": T().translate(p).scale([0.5 * v for v in s]), "bsdf": bsdf(shape)}
    return {"type": "sphere", "center": p, "radius": s[0], "bsdf": bsdf(shape)}


def main(argv):
    with open(argv[1]) as f:
        scene = json.load(f)
    size = scene["size"]
    eye, forward = scene["eye"], scene["forward"]
    target = [e + d for e, d in zip(eye, forward)]
    travel = scene["sun_travel"]
    desc = {
        "type": "scene",
        "integrator": {"type": "path", "max_depth": scene["max_depth"]},
        "sensor": {
            "type": "perspective", "fov_axis": "y", "fov": math.degrees(scene["fov_y"]),
            "to_world": T().look_at(origin=eye, target=target, up=scene["up"]),
            "sampler": {"type": "independent", "sample_count": scene["spp"], "seed": 7},
            "film": {"type": "hdrfilm", "width": size, "height": size, "rfilter": {"type": "box"},
                     "pixel_format": "rgb"},
        },
        "sky": {"type": "constant", "radiance": {"type": "rgb", "value": [scene["environment"]] * 3}},
        "sun": {"type": "directional", "direction": travel,
                "irradiance": {"type": "rgb", "value": [scene["sun_irradiance"]] * 3}},
    }
    for i, shape in enumerate(scene["shapes"]):
        desc[f"shape{i}"] = shape_dict(shape)
    image = mi.render(mi.load_dict(desc))
    values = np.asarray(image, dtype=np.float32)[..., :3].reshape(-1)
    with open(argv[2], "wb") as f:
        f.write(values.astype("<f4").tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
