"""Another module built with the same nanobind takes the SDK's vector types."""

import unittest

from sdk_support import run_python

try:
    import qel_registry_probe  # noqa: F401  (built next to the tests)
    HAVE_PROBE = True
except ImportError:
    HAVE_PROBE = False


@unittest.skipUnless(HAVE_PROBE, "the registry probe module is not built")
class SharedRegistry(unittest.TestCase):
    def test_types_cross_modules_once_the_sdk_is_imported(self):
        status, out, err = run_python(
            """
            import qel_py_sdk as sdk
            import qel_registry_probe as probe
            print(probe.dot(sdk.float3(1, 2, 3), sdk.float3(4, 5, 6)))
            print(probe.area(sdk.uint2(1920, 1080)))
            print(repr(probe.scale(sdk.float2(1, 2), 2)))
            hit = sdk.float3()
            print(probe.write_hit(hit), repr(hit))
            try:
                probe.dot((1, 2, 3), sdk.float3())
            except TypeError:
                print("tuple refused")
            """
        )
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), ["32.0", "2073600", "float2(2.000000, 4.000000)",
                                            "True float3(1.000000, 2.000000, 3.000000)", "tuple refused"])

    def test_without_the_sdk_the_types_are_unknown(self):
        status, out, err = run_python(
            """
            import qel_registry_probe as probe
            def signature():
                try:
                    probe.area(None)
                except TypeError as e:
                    return "qel_py_sdk.uint2" in str(e), "qel::uint2" in str(e)
            print(*signature())
            import qel_py_sdk
            print(*signature())
            """
        )
        self.assertEqual(status, 0, err)
        # The probe names the C++ type until the SDK registers the class.
        self.assertEqual(out.splitlines(), ["False True", "True False"])


if __name__ == "__main__":
    unittest.main()
