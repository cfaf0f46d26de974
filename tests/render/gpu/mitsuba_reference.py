"""Renders a scene description with Mitsuba 3 (scalar_rgb) into raw float32 RGB.

The description (JSON) is already in Mitsuba's terms: the test converts the
renderer's camera, materials and lights before writing it. Usage:
    mitsuba_reference.py SCENE.json OUTPUT.raw
The output holds height x width x 3 little-endian floats, rows top first.
"""
import json
import sys

import mitsuba as mi
import numpy as np

mi.set_variant("scalar_rgb")
T = mi.ScalarTransform4f


def bsdf(m):
    rgb = {"type": "rgb", "value": m["rgb"]}
    if m["type"] == "diffuse":
        return {"type": "diffuse", "reflectance": rgb}
    return {"type": "roughconductor", "distribution": "ggx", "alpha": m["alpha"], "material": "none",
            "specular_reflectance": rgb}


def main():
    with open(sys.argv[1]) as f:
        d = json.load(f)
    scene = {
        "type": "scene",
        "integrator": {"type": "path", "max_depth": d["max_depth"]},
        "sensor": {
            "type": "perspective",
            "fov": d["fov_y_degrees"],
            "fov_axis": "y",
            "to_world": T().look_at(origin=d["eye"], target=d["target"], up=d["up"]),
            "film": {"type": "hdrfilm", "width": d["width"], "height": d["height"], "pixel_format": "rgb",
                     "rfilter": {"type": "box"}},
            "sampler": {"type": "independent", "sample_count": d["spp"]},
        },
        "sky": {"type": "constant", "radiance": {"type": "rgb", "value": d["environment"]}},
        "sun": {"type": "directional", "direction": d["light_travel"],
                "irradiance": {"type": "rgb", "value": d["light_irradiance"]}},
    }
    for i, s in enumerate(d["shapes"]):
        if s["type"] == "sphere":
            shape = {"type": "sphere", "center": s["center"], "radius": s["radius"]}
        else:
            # A square of half size h in the plane y = c.y, facing +y.
            shape = {"type": "rectangle",
                     "to_world": T().translate(s["center"]).rotate([1, 0, 0], -90).scale([s["half"], s["half"], 1])}
        shape["bsdf"] = bsdf(s["material"])
        scene["shape%d" % i] = shape
    image = np.array(mi.render(mi.load_dict(scene), seed=7), dtype="<f4")
    image[..., :3].astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
