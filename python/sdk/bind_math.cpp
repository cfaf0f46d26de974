// The vector and quaternion value types. They are plain nanobind classes of
// the engine's own math types, so another module built with the same nanobind
// finds them in the shared type registry and takes them by reference.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core/math/axis.h"
#include "core/math/quaternion.h"
#include "core/math/types.h"
#include "python/sdk/bindings.h"
#include "python/sdk/text_format.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace qel::sdk {

namespace {

// The primary template is declared but never defined, so bind_value and value_repr compile only
// for the types specialised below. Each specialisation gives the component type, the count N and a
// member-pointer table in x, y, z, w order, which drives repr, indexing and the attribute
// bindings.
template <typename T>
struct ValueTraits;

template <>
struct ValueTraits<uint2> {
    using Component = uint32_t;
    static constexpr uint32_t N = 2;
    static constexpr Component uint2::*members[N] = {&uint2::x, &uint2::y};
};
template <>
struct ValueTraits<uint3> {
    using Component = uint32_t;
    static constexpr uint32_t N = 3;
    static constexpr Component uint3::*members[N] = {&uint3::x, &uint3::y, &uint3::z};
};
template <>
struct ValueTraits<uint4> {
    using Component = uint32_t;
    static constexpr uint32_t N = 4;
    static constexpr Component uint4::*members[N] = {&uint4::x, &uint4::y, &uint4::z, &uint4::w};
};
template <>
struct ValueTraits<float2> {
    using Component = float;
    static constexpr uint32_t N = 2;
    static constexpr Component float2::*members[N] = {&float2::x, &float2::y};
};
template <>
struct ValueTraits<float3> {
    using Component = float;
    static constexpr uint32_t N = 3;
    static constexpr Component float3::*members[N] = {&float3::x, &float3::y, &float3::z};
};
template <>
struct ValueTraits<float4> {
    using Component = float;
    static constexpr uint32_t N = 4;
    static constexpr Component float4::*members[N] = {&float4::x, &float4::y, &float4::z, &float4::w};
};
template <>
struct ValueTraits<quaternion> {
    using Component = float;
    static constexpr uint32_t N = 4;
    // The table follows storage order, so index 3 is w, the scalar part. This matches the (x, y,
    // z, w) order of the quaternion constructor bound below.
    static constexpr Component quaternion::*members[N] = {&quaternion::x, &quaternion::y, &quaternion::z,
                                                          &quaternion::w};
};

// Walks the member table and joins the components inside "name(...)". For example, uint2{3, 7}
// named "uint2" gives "uint2(3, 7)".
template <typename T>
std::string value_repr(const char* name, const T& value) {
    using Traits = ValueTraits<T>;
    std::string text = std::string(name) + "(";
    for (uint32_t i = 0; i < Traits::N; ++i) {
        // The separator goes before every component except the first, so the text has no trailing
        // comma.
        if (i) text += ", ";
        const auto component = value.*Traits::members[i];
        // The branch is chosen at compile time and the other one is not instantiated, so floats go
        // through fixed_text and unsigned components through std::to_string.
        if constexpr (std::is_same_v<typename Traits::Component, float>)
            text += fixed_text(component);
        else
            text += std::to_string(component);
    }
    return text + ")";
}

// These arrays are indexed by component position. Four entries cover the largest N among the
// traits, and the two doc arrays stay parallel to the names.
const char* const kComponentNames[] = {"x", "y", "z", "w"};
const char* const kComponentDocs[] = {"X component.", "Y component.", "Z component.", "W component."};
const char* const kQuaternionDocs[] = {"X component (imaginary i).", "Y component (imaginary j).",
                                       "Z component (imaginary k).", "W component (scalar / real)."};

// The members every value class shares; `init` binds the component constructor.
template <typename T, typename Init>
void bind_value(nb::module_& m, const char* name, const char* doc, const char* defaultDoc,
                const char* componentsDoc, Init init, const char* const* componentDocs) {
    using Traits = ValueTraits<T>;
    using C = typename Traits::Component;
    nb::class_<T> cls(m, name, doc);
    cls.def(nb::init<>(), defaultDoc);
    // Adds the component constructor beside the default one. nanobind picks between the two
    // overloads by the arguments given, so no arguments means the default constructor and N
    // arguments means the component one.
    init(cls, componentsDoc);
    // Each component becomes a read/write attribute bound by member pointer. Its name and doc come
    // from the arrays at the same index.
    for (uint32_t i = 0; i < Traits::N; ++i) cls.def_rw(kComponentNames[i], Traits::members[i], componentDocs[i]);
    // The name is copied into a std::string captured by value, because the repr lambda outlives
    // this call while `name` is only a borrowed pointer.
    const std::string className = name;
    cls.def("__repr__", [className](const T& v) { return value_repr(className.c_str(), v); });
    // The length is the fixed component count N, whatever the value holds.
    cls.def("__len__", [](const T&) { return Traits::N; });
    // Only indices 0 to N-1 are accepted, and negative indices are not counted from the end.
    // Raising std::out_of_range (IndexError in Python) also ends legacy iteration, so `for c in
    // float3(...)` yields exactly three values.
    cls.def("__getitem__", [](const T& v, uint64_t index) -> C {
        if (index >= Traits::N) throw std::out_of_range("");
        return v.*Traits::members[index];
    });
    // This uses the same bound check as `__getitem__`. The new value must convert to the component
    // type C before it is stored through the member pointer.
    cls.def("__setitem__", [](T& v, uint64_t index, C value) {
        if (index >= Traits::N) throw std::out_of_range("");
        v.*Traits::members[index] = value;
    });
}

std::string default_doc(const char* name) { return std::string("Construct a zero-initialized ") + name + "."; }
std::string components_doc(const char* name) {
    return std::string("Construct a ") + name + " from explicit components.";
}

template <typename T>
void bind_vector(nb::module_& m, const char* name, const char* doc) {
    using C = typename ValueTraits<T>::Component;
    // These locals keep the docstrings alive while bind_value registers the constructors. nanobind
    // copies the text during registration, so the pointers are not needed afterwards.
    const std::string defaultDoc = default_doc(name);
    const std::string componentsDoc = components_doc(name);
    // Chooses the constructor arity at compile time from N and constructs in the raw storage
    // nanobind passes as `self`. For example, float3 gets the (x, y, z) form.
    auto init = [](nb::class_<T>& cls, const char* d) {
        if constexpr (ValueTraits<T>::N == 2)
            cls.def("__init__", [](T* self, C x, C y) { new (self) T{x, y}; }, "x"_a, "y"_a, d);
        else if constexpr (ValueTraits<T>::N == 3)
            cls.def("__init__", [](T* self, C x, C y, C z) { new (self) T{x, y, z}; }, "x"_a, "y"_a, "z"_a, d);
        else
            cls.def("__init__", [](T* self, C x, C y, C z, C w) { new (self) T{x, y, z, w}; }, "x"_a, "y"_a,
                    "z"_a, "w"_a, d);
    };
    bind_value<T>(m, name, doc, defaultDoc.c_str(), componentsDoc.c_str(), init, kComponentDocs);
}

// The input holds w, x, y, z in its x, y, z, w slots, so the fields rotate left by one. For
// example, identity stored as x=1, y=0, z=0, w=0 becomes (0, 0, 0, 1).
quaternion quaternion_wxyz_to_xyzw(const quaternion& q) { return quaternion(q.y, q.z, q.w, q.x); }
// This is the inverse rotation of the fields. Applying it after quaternion_wxyz_to_xyzw gives back
// the original field order.
quaternion quaternion_xyzw_to_wxyz(const quaternion& q) { return quaternion(q.w, q.x, q.y, q.z); }

}  // namespace

// Binds the six vector types through bind_vector. It then binds quaternion straight through
// bind_value with its own constructor and docs, and finally adds the free conversion and
// quaternion functions.
void bind_math_types(nb::module_& m) {
    bind_vector<uint2>(m, "uint2", "Two-component unsigned integer vector (x, y).");
    bind_vector<uint3>(m, "uint3", "Three-component unsigned integer vector (x, y, z).");
    bind_vector<uint4>(m, "uint4", "Four-component unsigned integer vector (x, y, z, w).");
    bind_vector<float2>(m, "float2", "Two-component single-precision float vector (x, y).");
    bind_vector<float3>(m, "float3", "Three-component single-precision float vector (x, y, z).");
    bind_vector<float4>(m, "float4", "Four-component single-precision float vector (x, y, z, w).");
    // The quaternion skips bind_vector because its default-constructor doc, component constructor
    // and component docs (imaginary and real parts) differ from the vectors'.
    bind_value<quaternion>(
        m, "quaternion", "Quaternion stored as (x, y, z, w) with w as the scalar component.",
        "Construct the identity quaternion (0, 0, 0, 1).", "Construct a quaternion from explicit components.",
        [](nb::class_<quaternion>& cls, const char* d) {
            cls.def("__init__", [](quaternion* self, float x, float y, float z, float w) {
                new (self) quaternion(x, y, z, w);
            }, "x"_a, "y"_a, "z"_a, "w"_a, d);
        },
        kQuaternionDocs);

    // Each conversion returns a new value and leaves its argument untouched.
    m.def("float3_z_up_to_y_up_a", [](const float3& v) { return float3_z_up_to_y_up_a(v); }, "v"_a,
          "Convert a float3 from a Z-up coordinate system to the Y-up (variant A) convention.");
    m.def("float3_y_up_a_to_z_up", [](const float3& v) { return float3_y_up_a_to_z_up(v); }, "v"_a,
          "Convert a float3 from the Y-up (variant A) convention to a Z-up coordinate system.");
    m.def("quaternion_z_up_to_y_up_a", [](const quaternion& q) { return quaternion_z_up_to_y_up_a(q); }, "q"_a,
          "Convert a quaternion from a Z-up coordinate system to the Y-up (variant A) convention.");
    m.def("quaternion_y_up_a_to_z_up", [](const quaternion& q) { return quaternion_y_up_a_to_z_up(q); }, "q"_a,
          "Convert a quaternion from the Y-up (variant A) convention to a Z-up coordinate system.");
    m.def("quaternion_wxyz_to_xyzw", &quaternion_wxyz_to_xyzw, "q"_a,
          "Reorder a quaternion stored as (w, x, y, z) into the (x, y, z, w) convention used by this SDK.");
    m.def("quaternion_xyzw_to_wxyz", &quaternion_xyzw_to_wxyz, "q"_a,
          "Reorder a quaternion stored as (x, y, z, w) into the (w, x, y, z) convention.");
    m.def("quaternion_conjugate", [](const quaternion& q) { return quaternion_conjugate(q); }, "q"_a,
          "Return the conjugate of a quaternion (negated imaginary part).");
    // The Hamilton product is not commutative, so quaternion_mul(a, b) and quaternion_mul(b, a)
    // generally differ.
    m.def("quaternion_mul", [](const quaternion& a, const quaternion& b) { return quaternion_mul(a, b); }, "a"_a,
          "b"_a, "Return the Hamilton product a * b of two quaternions.");
}

}  // namespace qel::sdk
