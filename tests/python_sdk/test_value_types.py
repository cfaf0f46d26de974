"""The vector and quaternion value types and the conversion functions."""

import math
import random
import unittest

import qel_py_sdk as sdk
from sdk_support import f32

ALL_TYPES = {
    "uint2": (sdk.uint2, 2, int),
    "uint3": (sdk.uint3, 3, int),
    "uint4": (sdk.uint4, 4, int),
    "float2": (sdk.float2, 2, float),
    "float3": (sdk.float3, 3, float),
    "float4": (sdk.float4, 4, float),
    "quaternion": (sdk.quaternion, 4, float),
}
NAMES = "xyzw"


def components(value):
    return tuple(value)


class Construction(unittest.TestCase):
    def test_defaults_and_explicit_components(self):
        for name, (cls, n, kind) in ALL_TYPES.items():
            with self.subTest(name):
                expected = (0.0, 0.0, 0.0, 1.0) if cls is sdk.quaternion else (0,) * n
                self.assertEqual(components(cls()), expected)
                values = [kind(i + 1) for i in range(n)]
                by_position = cls(*values)
                by_keyword = cls(**{NAMES[i]: values[i] for i in range(n)})
                for v in (by_position, by_keyword):
                    self.assertEqual(components(v), tuple(values))
                    self.assertTrue(all(type(c) is kind for c in v))
                with self.assertRaises(TypeError):
                    cls(*values[:-1])  # every component is required

    def test_docstrings(self):
        self.assertEqual(sdk.float3.__doc__, "Three-component single-precision float vector (x, y, z).")
        self.assertEqual(sdk.quaternion.__doc__, "Quaternion stored as (x, y, z, w) with w as the scalar component.")
        self.assertIn("Construct a zero-initialized uint2.", sdk.uint2.__init__.__doc__)
        self.assertIn("Construct a float4 from explicit components.", sdk.float4.__init__.__doc__)
        self.assertIn("Construct the identity quaternion (0, 0, 0, 1).", sdk.quaternion.__init__.__doc__)
        self.assertEqual(sdk.quaternion.w.__doc__, "W component (scalar / real).")
        self.assertEqual(sdk.uint3.z.__doc__, "Z component.")

    def test_unsigned_component_conversion(self):
        cases = [
            ((4294967295, 0), (4294967295, 0)),
            ((True, False), (1, 0)),
            ((-1, 0), TypeError),
            ((2**32, 0), TypeError),
            ((1.0, 0), TypeError),
            ((None, 0), TypeError),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                if expected is TypeError:
                    with self.assertRaises(TypeError):
                        sdk.uint2(*args)
                else:
                    self.assertEqual(components(sdk.uint2(*args)), expected)
        v = sdk.uint2(1, 2)
        for bad in (-1, 2**32, 1.5):
            with self.subTest(setter=bad), self.assertRaises(TypeError):
                v.x = bad
        self.assertEqual(components(v), (1, 2))

    def test_float_components_round_to_single_precision(self):
        cases = [(0.1, 0.10000000149011612), (3, 3.0), (1e40, math.inf), (-1e40, -math.inf), (1e-50, 0.0)]
        for given, stored in cases:
            with self.subTest(given=given):
                self.assertEqual(sdk.float3(given, 0, 0).x, stored)
                q = sdk.quaternion()
                q.w = given
                self.assertEqual(q.w, stored)
        self.assertTrue(math.isnan(sdk.float2(math.nan, 0).x))
        with self.assertRaises(TypeError):
            sdk.float3("1", 0, 0)


class Representation(unittest.TestCase):
    def test_repr(self):
        cases = [
            (sdk.uint2(1, 2), "uint2(1, 2)"),
            (sdk.uint4(0, 0, 0, 4294967295), "uint4(0, 0, 0, 4294967295)"),
            (sdk.float2(1, 2), "float2(1.000000, 2.000000)"),
            (sdk.float3(0.1, 0, 0), "float3(0.100000, 0.000000, 0.000000)"),
            (sdk.quaternion(), "quaternion(0.000000, 0.000000, 0.000000, 1.000000)"),
            (sdk.float4(-1.5, 0, 0, 0), "float4(-1.500000, 0.000000, 0.000000, 0.000000)"),
            (sdk.float3(1e30, 0, 0), "float3(1000000015047466219876688855040.000000, 0.000000, 0.000000)"),
            (sdk.quaternion_conjugate(sdk.quaternion()), "quaternion(-0.000000, -0.000000, -0.000000, 1.000000)"),
        ]
        for value, text in cases:
            with self.subTest(text):
                self.assertEqual(repr(value), text)


class SequenceProtocol(unittest.TestCase):
    def test_indexing(self):
        for name, (cls, n, kind) in ALL_TYPES.items():
            with self.subTest(name):
                v = cls(*[kind(i + 1) for i in range(n)])
                self.assertEqual(len(v), n)
                self.assertEqual(v[n - 1], kind(n))
                v[0] = kind(9)
                self.assertEqual(v.x, kind(9))
                with self.assertRaises(IndexError) as read:
                    v[n]
                self.assertEqual(str(read.exception), "")
                with self.assertRaises(IndexError):
                    v[n] = kind(1)
                with self.assertRaises(TypeError):
                    v[-1]  # no counting from the end
                with self.assertRaises(TypeError):
                    v[n] = "text"  # the value converts before the index is checked
                self.assertEqual(list(v), [kind(9)] + [kind(i + 1) for i in range(1, n)])

    def test_unpacking_and_identity(self):
        x, y, z = sdk.float3(1, 2, 3)
        self.assertEqual((x, y, z), (1.0, 2.0, 3.0))
        self.assertNotEqual(sdk.float3(1, 2, 3), sdk.float3(1, 2, 3))
        v = sdk.float3()
        self.assertEqual(v, v)


class ConversionFunctions(unittest.TestCase):
    def test_results(self):
        v = sdk.float3(1, 2, 3)
        q = sdk.quaternion(1, 2, 3, 4)
        cases = [
            (sdk.float3_z_up_to_y_up_a, v, (2.0, 3.0, 1.0)),
            (sdk.float3_y_up_a_to_z_up, sdk.float3(2, 3, 1), (1.0, 2.0, 3.0)),
            (sdk.quaternion_z_up_to_y_up_a, q, (2.0, 3.0, 1.0, 4.0)),
            (sdk.quaternion_y_up_a_to_z_up, q, (3.0, 1.0, 2.0, 4.0)),
            (sdk.quaternion_wxyz_to_xyzw, q, (2.0, 3.0, 4.0, 1.0)),
            (sdk.quaternion_xyzw_to_wxyz, sdk.quaternion(2, 3, 4, 1), (1.0, 2.0, 3.0, 4.0)),
            (sdk.quaternion_conjugate, q, (-1.0, -2.0, -3.0, 4.0)),
        ]
        for function, argument, expected in cases:
            with self.subTest(function.__name__):
                before = tuple(argument)
                result = function(argument)
                self.assertEqual(tuple(result), expected)
                self.assertIsNot(result, argument)
                self.assertEqual(tuple(argument), before)

    def test_pairs_are_inverse(self):
        v = sdk.float3(0.25, -7, 3.5)
        q = sdk.quaternion(0.1, 0.2, 0.3, 0.9)
        self.assertEqual(tuple(sdk.float3_y_up_a_to_z_up(sdk.float3_z_up_to_y_up_a(v))), tuple(v))
        self.assertEqual(tuple(sdk.quaternion_y_up_a_to_z_up(sdk.quaternion_z_up_to_y_up_a(q))), tuple(q))
        self.assertEqual(tuple(sdk.quaternion_xyzw_to_wxyz(sdk.quaternion_wxyz_to_xyzw(q))), tuple(q))

    def test_hamilton_product(self):
        q = sdk.quaternion(0.1, -0.2, 0.3, 0.9)
        identity = sdk.quaternion()
        self.assertEqual(tuple(sdk.quaternion_mul(identity, q)), tuple(q))
        self.assertEqual(tuple(sdk.quaternion_mul(q, identity)), tuple(q))
        # i * j = k, j * i = -k
        i, j = sdk.quaternion(1, 0, 0, 0), sdk.quaternion(0, 1, 0, 0)
        self.assertEqual(tuple(sdk.quaternion_mul(i, j)), (0.0, 0.0, 1.0, 0.0))
        self.assertEqual(tuple(sdk.quaternion_mul(j, i)), (0.0, 0.0, -1.0, 0.0))
        a, b = sdk.quaternion(1, 2, 3, 4), sdk.quaternion(5, 6, 7, 8)
        self.assertEqual(tuple(sdk.quaternion_mul(a, b)), (24.0, 48.0, 48.0, -6.0))
        self.assertEqual(tuple(sdk.quaternion_mul(a=a, b=b)), (24.0, 48.0, 48.0, -6.0))

    def test_product_sums_left_to_right_in_single_precision(self):
        def product(a, b):
            ax, ay, az, aw = a
            bx, by, bz, bw = b

            def line(*terms):
                total = f32(terms[0][0] * terms[0][1])
                for sign, (u, v) in terms[1:]:
                    total = f32(total + sign * f32(u * v))
                return total

            return (line((aw, bx), (1, (ax, bw)), (1, (ay, bz)), (-1, (az, by))),
                    line((aw, by), (1, (ay, bw)), (1, (az, bx)), (-1, (ax, bz))),
                    line((aw, bz), (1, (az, bw)), (1, (ax, by)), (-1, (ay, bx))),
                    line((aw, bw), (-1, (ax, bx)), (-1, (ay, by)), (-1, (az, bz))))

        rng = random.Random(7)
        for _ in range(2000):
            a = sdk.quaternion(*[rng.uniform(-2, 2) for _ in range(4)])
            b = sdk.quaternion(*[rng.uniform(-2, 2) for _ in range(4)])
            self.assertEqual(tuple(sdk.quaternion_mul(a, b)), product(tuple(a), tuple(b)))

    def test_only_instances_of_the_named_class(self):
        cases = [
            (sdk.quaternion_conjugate, sdk.float3()),
            (sdk.float3_z_up_to_y_up_a, (1, 2, 3)),
            (sdk.float3_z_up_to_y_up_a, sdk.float4()),
            (sdk.quaternion_z_up_to_y_up_a, None),
        ]
        for function, argument in cases:
            with self.subTest(function=function.__name__, argument=argument):
                with self.assertRaises(TypeError):
                    function(argument)


if __name__ == "__main__":
    unittest.main()
