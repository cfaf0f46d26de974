"""Camera-profile files: what the writer stores, what the reader takes back, and
the files it refuses."""

import json
import math
import os
import unittest

import qel_py_sdk as sdk
from sdk_support import TempDir, documents_with_odd_values, engine_log, f32


def setUpModule():
    sdk.startup()


def tearDownModule():
    sdk.shutdown()


def authored_profile():
    p = sdk.CameraProfileAsset()
    lens = p.lens
    lens.optical.focalLength = 35
    lens.distortion.k1, lens.distortion.k2, lens.distortion.k3 = 0.1, -0.05, 0.01
    lens.chromaticAberration.lateralRScale = 0.002
    lens.chromaticAberration.lateralBScale = -0.003
    lens.vignette.strength = 0.4
    lens.vignette.k1, lens.vignette.k2 = 0.2, 0.3
    lens.vignette.tint = sdk.float3(0.8, 1, 1)
    lens.aperture.apertureFStops = 2.8
    sensor = p.sensor
    sensor.sensorHeight = 15.6
    sensor.sensorResolutionY = 4000
    e = sensor.exposure
    e.iso, e.minISO, e.maxISO, e.shutterSpeed, e.exposureCompensation = 800, 100, 25600, 1 / 60, -0.5
    sensor.noise.baseISO = 200
    sensor.noise.strength = 1.5
    p.colorManagement.toneMapper = sdk.EToneMapper.LUT
    p.colorManagement.lutURI = "luts/film.cube"
    return p


def profile_json(p):
    lens, sensor, color = p.lens, p.sensor, p.colorManagement
    out = {
        "version": 1,
        "lens": {
            "focal_length": lens.optical.focalLength,
            "distortion": {"k1": lens.distortion.k1, "k2": lens.distortion.k2, "k3": lens.distortion.k3},
            "chromatic_aberration": {"lateral_r_scale": lens.chromaticAberration.lateralRScale,
                                     "lateral_b_scale": lens.chromaticAberration.lateralBScale},
            "vignette": {"strength": lens.vignette.strength, "k1": lens.vignette.k1, "k2": lens.vignette.k2,
                         "tint": list(lens.vignette.tint)},
            "aperture": {"f_stops": lens.aperture.apertureFStops},
        },
        "sensor": {
            "height": sensor.sensorHeight,
            "resolution_y": sensor.sensorResolutionY,
            "exposure": {"iso": sensor.exposure.iso, "min_iso": sensor.exposure.minISO,
                         "max_iso": sensor.exposure.maxISO, "shutter_speed": sensor.exposure.shutterSpeed,
                         "exposure_compensation": sensor.exposure.exposureCompensation},
            "noise": {"base_iso": sensor.noise.baseISO, "strength": sensor.noise.strength},
        },
        "color_management": {"tone_mapper": ["none", "reinhard", "neutral", "aces_1_3", "lut"][color.toneMapper.value]},
    }
    if color.toneMapper is sdk.EToneMapper.LUT:
        out["color_management"]["lut_uri"] = color.lutURI
    return out


FIELDS = [
    ("lens.optical", "focalLength"), ("lens.distortion", "k1"), ("lens.distortion", "k2"), ("lens.distortion", "k3"),
    ("lens.chromaticAberration", "lateralRScale"), ("lens.chromaticAberration", "lateralBScale"),
    ("lens.vignette", "strength"), ("lens.vignette", "k1"), ("lens.vignette", "k2"), ("lens.vignette", "tint"),
    ("lens.aperture", "apertureFStops"), ("sensor", "sensorHeight"), ("sensor", "sensorResolutionY"),
    ("sensor.exposure", "iso"), ("sensor.exposure", "minISO"), ("sensor.exposure", "maxISO"),
    ("sensor.exposure", "shutterSpeed"), ("sensor.exposure", "exposureCompensation"), ("sensor.noise", "baseISO"),
    ("sensor.noise", "strength"), ("colorManagement", "toneMapper"), ("colorManagement", "lutURI"),
]


def describe(p):
    out = {}
    for record, name in FIELDS:
        obj = p
        for part in record.split("."):
            obj = getattr(obj, part)
        value = getattr(obj, name)
        out[f"{record}.{name}"] = tuple(value) if isinstance(value, sdk.float3) else value
    return out


class CameraProfileFiles(TempDir):
    def read_json(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_round_trip(self):
        for tone_mapper in sdk.EToneMapper:
            with self.subTest(tone_mapper.name):
                profile = authored_profile()
                profile.colorManagement.toneMapper = tone_mapper
                path = self.path("profile.json")
                self.assertIsNone(sdk.export_camera_profile_file(path, profile))
                written = self.read_json(path)
                self.assertEqual(written, profile_json(profile))
                self.assertEqual(list(written), ["version", "lens", "sensor", "color_management"])
                back = sdk.CameraProfileAsset()
                self.assertTrue(sdk.import_camera_profile_file(path, back))
                want = describe(profile)
                if tone_mapper is not sdk.EToneMapper.LUT:
                    want["colorManagement.lutURI"] = ""  # stored only with the LUT tone mapper
                self.assertEqual(describe(back), want)

    def test_partial_file_changes_only_its_keys(self):
        path = self.write("partial.json", '{"sensor": {"height": 36}}')
        profile = authored_profile()
        before = describe(profile)
        self.assertTrue(sdk.import_camera_profile_file(path=path, camera_profile=profile))
        before["sensor.sensorHeight"] = 36.0
        self.assertEqual(describe(profile), before)

    def test_lut_without_uri(self):
        path = self.write("lut.json", '{"color_management": {"tone_mapper": "lut"}}')
        profile = sdk.CameraProfileAsset()
        profile.colorManagement.toneMapper = sdk.EToneMapper.Neutral
        with engine_log() as log:
            self.assertTrue(sdk.import_camera_profile_file(path, profile))
        self.assertIs(profile.colorManagement.toneMapper, sdk.EToneMapper.Off)
        self.assertIn("[WARNING][CameraProfileAssetParser:] The camera profile specified a LUT as a tonemapper "
                      "without an URI.", log)

    def test_refused_files_leave_the_profile(self):
        documents = {
            "missing": (None, "Error while parsing the json data: The document is empty."),
            "empty": ("", "Error while parsing the json data: The document is empty."),
            "not json": ("{lens", "Error while parsing the json data"),
            "array root": ('[{"sensor": {"height": 1}}]', "not an object"),
            "number root": ("36", "not an object"),
            "null root": ("null", "not an object"),
        }
        for name, (text, logged) in documents.items():
            with self.subTest(name):
                path = self.path("missing.json") if text is None else self.write(name + ".json", text)
                profile = authored_profile()
                before = describe(profile)
                with engine_log() as log:
                    self.assertIs(sdk.import_camera_profile_file(path, profile), False)
                self.assertEqual(len(log), 1)
                self.assertTrue(log[0].startswith("[ERROR][CameraProfileAsset] "), log)
                self.assertIn(logged, log[0])
                self.assertEqual(describe(profile), before)

    def test_values_of_unexpected_types_are_skipped(self):
        path = self.write("odd.json", json.dumps({
            "version": "one",
            "lens": {"focal_length": "long", "distortion": [1, 2, 3], "vignette": {"tint": [1, "x", 2]},
                     "aperture": 4},
            "sensor": {"height": None, "resolution_y": -5, "exposure": {"iso": True}},
            "color_management": {"tone_mapper": 3, "lut_uri": 5},
        }))
        profile = authored_profile()
        before = describe(profile)
        self.assertTrue(sdk.import_camera_profile_file(path, profile))
        self.assertEqual(describe(profile), before)
        path = self.write("real.json", '{"sensor": {"resolution_y": 2.0, "height": 12}}')
        self.assertTrue(sdk.import_camera_profile_file(path, profile))
        self.assertEqual((profile.sensor.sensorResolutionY, profile.sensor.sensorHeight), (4000, 12.0))

    def test_every_key_of_an_unexpected_type(self):
        path = self.path("profile.json")
        sdk.export_camera_profile_file(path, authored_profile())
        with engine_log():
            for key_path, document in documents_with_odd_values(self.read_json(path)):
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(document, f)
                self.assertIs(sdk.import_camera_profile_file(path, authored_profile()), True, key_path)

    def test_export_failures(self):
        profile = authored_profile()
        missing = self.path("no/dir/profile.json")
        with engine_log(), self.assertRaises(FileNotFoundError) as raised:
            sdk.export_camera_profile_file(missing, profile)
        self.assertEqual(raised.exception.filename, missing)
        existing = self.write("existing.json", "{}")
        profile.set_fov_y(0)  # an infinite focal length has no JSON form
        self.assertEqual(profile.lens.optical.focalLength, math.inf)
        with engine_log() as log, self.assertRaises(ValueError):
            sdk.export_camera_profile_file(existing, profile)
        self.assertIn("focal_length", "\n".join(log))
        self.assertEqual(self.read_json(existing), {})
        self.assertEqual(os.listdir(self.dir), ["existing.json"])

    def test_argument_types(self):
        import pathlib
        profile = sdk.CameraProfileAsset()
        for function in (sdk.import_camera_profile_file, sdk.export_camera_profile_file):
            for path in (None, b"p.json", pathlib.Path("p.json")):
                with self.subTest(function=function.__name__, path=path), self.assertRaises(TypeError):
                    function(path, profile)
            with self.assertRaises(TypeError):
                function(self.path("p.json"), None)
            with self.assertRaises(TypeError):
                function(self.path("p.json"), sdk.SceneAsset())
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
