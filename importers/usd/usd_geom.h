#pragma once
// Geometry queries on a composed stage: visibility, purpose, transforms,
// primvars and subsets, with the schema fallbacks of the geometry types.
#include <array>
#include <map>
#include <string>
#include <vector>

#include "importers/usd/usd_stage.h"

namespace qel::usd {

// Row-major 4x4 matrix acting on row vectors (translation in the last row).
using Matrix4d = std::array<double, 16>;
Matrix4d identity_matrix();
Matrix4d multiply(const Matrix4d& a, const Matrix4d& b);  // a then b for row vectors
bool invert(const Matrix4d& m, Matrix4d& out);

// "invisible" when the prim or an ancestor is, else "inherited".
std::string compute_visibility(const Stage& stage, const std::string& primPath);
// The prim's purpose, or the nearest ancestor's authored one; "default" otherwise.
std::string compute_purpose(const Stage& stage, const std::string& primPath);

// The prim's own transform from its xformOpOrder; `resetsStack` when it
// starts with !resetXformStack!.
bool local_transform(const Stage& stage, const std::string& primPath, Matrix4d& out, bool& resetsStack);

// True for the prim types that carry a transform of their own (Xform, Mesh and
// the other Xformable schemas).
bool is_xformable(const std::string& typeName);

// Local-to-world transforms, each ancestor's computed once. Prims that are not
// Xformable contribute nothing, whatever transform ops they author.
class XformCache {
public:
    explicit XformCache(const Stage& stage) : mStage(stage) {}
    Matrix4d local_to_world(const std::string& primPath);

private:
    const Stage& mStage;
    std::map<std::string, Matrix4d> mWorld;
};

struct Primvar {
    std::string name;  // without "primvars:"
    std::string typeName;       // of the value read: what a typed read sees
    std::string interpolation;  // "constant" when not authored
    int elementSize = 1;
    Value values;               // flattened: indices already applied
};

// Reads "primvars:<name>" with its indices applied. False when it has no
// value or its indices point outside the values.
bool read_primvar(const Stage& stage, const std::string& primPath, const std::string& name, Primvar& out);
// Names of the primvars that have a value (time samples count), in property order.
std::vector<std::string> primvars_with_values(const Stage& stage, const std::string& primPath);

// The texture-coordinate primvar: "st" when it has a value, else the first
// primvar with a value whose type has the texture-coordinate role; empty when none.
std::string find_uv_primvar(const Stage& stage, const std::string& primPath);

struct GeomSubset {
    std::string path;
    std::vector<int64_t> indices;
};
// Child GeomSubsets of a prim with the given element type and family name.
std::vector<GeomSubset> geom_subsets(const Stage& stage, const std::string& primPath, const std::string& elementType,
                                     const std::string& familyName);

// An attribute's token value, or `fallback` when it has none.
std::string token_attribute(const Stage& stage, const std::string& primPath, const std::string& name,
                            const char* fallback);

}  // namespace qel::usd
