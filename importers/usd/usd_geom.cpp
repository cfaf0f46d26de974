// Geometry queries. Transforms compose row-vector matrices: a prim's ops are
// applied last op first, so the first op of xformOpOrder is the outermost.
#include "importers/usd/usd_geom.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace qel::usd {
namespace {

constexpr const char* kTag = "USD Importer";
// Converts degrees to radians.
constexpr double kDegrees = 3.14159265358979323846 / 180.0;

// A row-vector rotation about axis 0, 1 or 2. a and b are the other two axes in cyclic order. For
// 90° about Z, a = X and b = Y, so the X row becomes (0, 1, 0) and X turns into Y.
Matrix4d rotation(int axis, double degrees) {
    double c = std::cos(degrees * kDegrees), s = std::sin(degrees * kDegrees);
    Matrix4d m = identity_matrix();
    int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m[a * 4 + a] = c;
    m[a * 4 + b] = s;
    m[b * 4 + a] = -s;
    m[b * 4 + b] = c;
    return m;
}

// Normalizes first, so any nonzero length is accepted. A zero quaternion gives the identity.
Matrix4d from_quaternion(double w, double x, double y, double z) {
    double len = std::sqrt(w * w + x * x + y * y + z * z);
    Matrix4d m = identity_matrix();
    if (len == 0) return m;
    w /= len, x /= len, y /= len, z /= len;
    // Transpose of the column-vector form: rows are the images of the axes.
    m[0] = 1 - 2 * (y * y + z * z), m[1] = 2 * (x * y + w * z), m[2] = 2 * (x * z - w * y);
    m[4] = 2 * (x * y - w * z), m[5] = 1 - 2 * (x * x + z * z), m[6] = 2 * (y * z + w * x);
    m[8] = 2 * (x * z + w * y), m[9] = 2 * (y * z - w * x), m[10] = 1 - 2 * (x * x + y * y);
    return m;
}

bool op_matrix(const std::string& kind, const Value& v, Matrix4d& m) {
    const std::vector<double>& n = v.numbers;
    m = identity_matrix();
    // Each op needs a scalar value with exactly this many numbers. An array, or any other count,
    // leaves the op unusable.
    auto need = [&](size_t count) { return !v.isArray && n.size() == count; };
    if (kind == "translate" && need(3)) {
        m[12] = n[0], m[13] = n[1], m[14] = n[2];
    } else if ((kind == "translateX" || kind == "translateY" || kind == "translateZ") && need(1)) {
        // The last letter gives the index: 'X' maps to 0 and 'Z' maps to 2, selecting m[12], m[13]
        // or m[14].
        m[12 + (kind.back() - 'X')] = n[0];
    } else if (kind == "scale" && need(3)) {
        m[0] = n[0], m[5] = n[1], m[10] = n[2];
    } else if ((kind == "scaleX" || kind == "scaleY" || kind == "scaleZ") && need(1)) {
        int a = kind.back() - 'X';
        // a * 5 steps along the diagonal: 0, 5 or 10.
        m[a * 5] = n[0];
    } else if ((kind == "rotateX" || kind == "rotateY" || kind == "rotateZ") && need(1)) {
        m = rotation(kind.back() - 'X', n[0]);
    } else if (kind.size() == 9 && kind.rfind("rotate", 0) == 0 && need(3)) {
        // rotateXYZ: about X first, then Y, then Z; angles given in x, y, z order.
        m = identity_matrix();
        for (int i = 6; i < 9; ++i) {
            // Each angle is taken by its axis, not by its position in the name. Multiplying in
            // letter order makes the first letter act first on a row vector, so for rotateZYX the
            // product is Rz·Ry·Rx.
            int axis = kind[size_t(i)] - 'X';
            // A letter other than X, Y or Z, lowercase included, makes the op unusable.
            if (axis < 0 || axis > 2) return false;
            m = multiply(m, rotation(axis, n[size_t(axis)]));
        }
    } else if (kind == "orient" && need(4)) {
        m = from_quaternion(n[0], n[1], n[2], n[3]);
    } else if (kind == "transform" && need(16)) {
        // The 16 numbers are copied in the order given, row by row.
        std::copy(n.begin(), n.end(), m.begin());
    } else {
        return false;
    }
    return true;
}

}  // namespace

Matrix4d identity_matrix() {
    Matrix4d m{};
    m[0] = m[5] = m[10] = m[15] = 1;
    return m;
}

// Computes r = a·b. With row vectors, v·a·b applies a first.
Matrix4d multiply(const Matrix4d& a, const Matrix4d& b) {
    Matrix4d r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
            r[i * 4 + j] = s;
        }
    return r;
}

// Gauss-Jordan elimination on [m | I] with partial pivoting.
bool invert(const Matrix4d& m, Matrix4d& out) {
    double a[4][8];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) a[i][j] = j < 4 ? m[i * 4 + j] : (j - 4 == i ? 1 : 0);
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        // A pivot below 1e-300 means the matrix is treated as singular. `out` is left untouched in
        // that case.
        if (std::fabs(a[pivot][col]) < 1e-300) return false;
        for (int j = 0; j < 8; ++j) std::swap(a[col][j], a[pivot][j]);
        double d = a[col][col];
        for (int j = 0; j < 8; ++j) a[col][j] /= d;
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            double f = a[r][col];
            for (int j = 0; j < 8; ++j) a[r][j] -= f * a[col][j];
        }
    }
    // `out` is written only after the elimination, which works on a copy. That is why the caller
    // can pass the same matrix as both input and output.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[i * 4 + j] = a[i][j + 4];
    return true;
}

std::string token_attribute(const Stage& stage, const std::string& primPath, const std::string& name,
                            const char* fallback) {
    Attribute a = stage.attribute(primPath, name);
    // An array, or a value with no string, gives the fallback.
    if (a.value.strings.empty() || a.value.isArray) return fallback;
    return a.value.strings[0];
}

std::string compute_visibility(const Stage& stage, const std::string& primPath) {
    // One invisible ancestor makes the prim invisible. The walk stops before "/", or at an empty
    // path.
    for (std::string p = primPath; !p.empty() && p != "/"; p = parent_path(p))
        if (token_attribute(stage, p, "visibility", "inherited") == "invisible") return "invisible";
    return "inherited";
}

std::string compute_purpose(const Stage& stage, const std::string& primPath) {
    // The nearest prim that authors any purpose decides, and ancestors above it are not looked at.
    for (std::string p = primPath; !p.empty() && p != "/"; p = parent_path(p)) {
        Attribute a = stage.attribute(p, "purpose");
        if (!a.value.strings.empty()) return a.value.strings[0];
    }
    return "default";
}

bool local_transform(const Stage& stage, const std::string& primPath, Matrix4d& out, bool& resetsStack) {
    out = identity_matrix();
    resetsStack = false;
    const std::vector<std::string> ops = stage.attribute(primPath, "xformOpOrder").value.strings;
    // Only the ops after the last reset count; the parent's transform is dropped.
    size_t first = 0;
    // When the reset token appears several times, the last one decides where counting starts.
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i] == "!resetXformStack!") {
            first = i + 1;
            resetsStack = true;
        }
    bool ok = true;
    // Goes from the last op back to `first` and appends each on the right, which gives
    // M_last·…·M_first. For [translate, rotateZ] a point is rotated and then translated.
    for (size_t i = ops.size(); i-- > first;) {
        const std::string& op = ops[i];
        // "!invert!" and "xformOp:" are both 8 characters long, hence the two substr(8) calls.
        bool inverse = op.rfind("!invert!", 0) == 0;
        std::string name = inverse ? op.substr(8) : op;
        if (name.rfind("xformOp:", 0) != 0) {
            QEL_LOG_WARNING(kTag, "Prim %s names the unknown transform op %s; it is left out.", primPath.c_str(), op.c_str());
            ok = false;
            continue;
        }
        std::string kind = name.substr(8);
        // A suffix such as "translate:pivot" is cut, so its kind is "translate".
        if (size_t colon = kind.find(':'); colon != std::string::npos) kind.resize(colon);
        Matrix4d m;
        // A skipped op leaves the others composed; the false return only reports that one or more
        // were left out.
        if (!op_matrix(kind, stage.attribute(primPath, name).value, m)) {
            QEL_LOG_WARNING(kTag, "Transform op %s of %s has no usable value; it is left out.", op.c_str(), primPath.c_str());
            ok = false;
            continue;
        }
        if (inverse && !invert(m, m)) {
            QEL_LOG_WARNING(kTag, "Transform op %s of %s cannot be inverted; it is left out.", op.c_str(), primPath.c_str());
            ok = false;
            continue;
        }
        out = multiply(out, m);
    }
    return ok;
}

bool is_xformable(const std::string& typeName) {
    // The concrete types that derive from Xformable; any other prim (typeless,
    // Scope, Material, ...) has no transform of its own.
    static const char* const kTypes[] = {
        "BasisCurves", "Camera", "Capsule", "Capsule_1", "Cone", "Cube", "Cylinder", "CylinderLight", "Cylinder_1",
        "DiskLight", "DistantLight", "DomeLight", "DomeLight_1", "Field3DAsset", "GenerativeProcedural",
        "GeometryLight", "HermiteCurves", "LightFilter", "Mesh", "NurbsCurves", "NurbsPatch", "OpenVDBAsset",
        "ParticleField", "ParticleField3DGaussianSplat", "Plane", "PluginLight", "PluginLightFilter",
        "PointInstancer", "Points", "PortalLight", "RectLight", "SkelRoot", "Skeleton", "SpatialAudio", "Sphere",
        "SphereLight", "TetMesh", "Volume", "Xform"};
    // A type name outside this list gives an identity local transform in local_to_world.
    for (const char* type : kTypes)
        if (typeName == type) return true;
    return false;
}

Matrix4d XformCache::local_to_world(const std::string& primPath) {
    // Results are cached in mWorld by path, so each prim is computed once. The recursion goes one
    // level per path component.
    if (primPath.empty() || primPath == "/") return identity_matrix();
    auto it = mWorld.find(primPath);
    if (it != mWorld.end()) return it->second;
    Matrix4d local = identity_matrix();
    bool resets = false;
    if (is_xformable(mStage.type_name(primPath))) local_transform(mStage, primPath, local, resets);
    // With row vectors the local transform is applied before the parent's. A reset cuts off the
    // parents entirely.
    Matrix4d world = resets ? local : multiply(local, local_to_world(parent_path(primPath)));
    mWorld[primPath] = world;
    return world;
}

bool read_primvar(const Stage& stage, const std::string& primPath, const std::string& name, Primvar& out) {
    out = Primvar{};
    out.name = name;
    std::string attr = "primvars:" + name;
    Attribute a = stage.attribute(primPath, attr);
    if (!a.exists || a.value.empty()) return false;
    out.typeName = a.valueTypeName;
    out.interpolation = stage.property_token(primPath, attr, "interpolation");
    if (out.interpolation.empty()) out.interpolation = "constant";
    // elementSize must be a whole number from 1 to INT32_MAX. Values such as 0, 2.5 or NaN are
    // refused.
    const double elementSize = stage.property_number(primPath, attr, "elementSize", 1);
    if (!(elementSize >= 1 && elementSize <= double(INT32_MAX)) || elementSize != std::floor(elementSize)) {
        QEL_LOG_WARNING(kTag, "Primvar %s of %s has an element size that is not a count.", name.c_str(),
                        primPath.c_str());
        return false;
    }
    out.elementSize = int(elementSize);
    out.values = a.value;
    Attribute indices = stage.attribute(primPath, attr + ":indices");
    // Without indices the values are returned as authored.
    if (indices.value.empty() || indices.value.numbers.empty()) return true;
    uint32_t c = a.value.components ? a.value.components : 1;
    bool numeric = !a.value.numbers.empty();
    size_t count = a.value.size();
    Value flat = a.value;
    flat.numbers.clear();
    flat.strings.clear();
    // Expands the indexed values. Example: with values (0, 0) and (1, 0), components 2 and indices
    // [1, 0, 1], the result is the numbers 1, 0, 0, 0, 1, 0.
    for (double index : indices.value.numbers) {
        // Refuses negative, NaN and too-large indices before any copy, and the whole primvar
        // fails.
        if (!(index >= 0 && index < double(count))) {
            QEL_LOG_WARNING(kTag, "Primvar %s of %s has an index outside its values.", name.c_str(), primPath.c_str());
            return false;
        }
        size_t i = size_t(index);
        if (numeric)
            flat.numbers.insert(flat.numbers.end(), a.value.numbers.begin() + ptrdiff_t(i * c),
                                a.value.numbers.begin() + ptrdiff_t((i + 1) * c));
        else
            flat.strings.push_back(a.value.strings[i]);
    }
    out.values = std::move(flat);
    return true;
}

std::vector<std::string> primvars_with_values(const Stage& stage, const std::string& primPath) {
    std::vector<std::string> out;
    for (const std::string& name : stage.property_names(primPath)) {
        if (name.rfind("primvars:", 0) != 0) continue;
        // Skips the ":indices" companion properties; the index data is read through its main
        // primvar.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ":indices") == 0) continue;
        Attribute a = stage.attribute(primPath, name);
        // Cuts the nine characters of "primvars:" to leave the primvar name.
        if (a.exists && a.has_value()) out.push_back(name.substr(9));
    }
    return out;
}

std::string find_uv_primvar(const Stage& stage, const std::string& primPath) {
    // "st" wins whenever it has a value, whatever its type. Otherwise the first primvar whose type
    // name begins with "texCoord" is used, in property_names order. An empty string means there is
    // none.
    if (stage.attribute(primPath, "primvars:st").has_value()) return "st";
    for (const std::string& name : primvars_with_values(stage, primPath))
        if (stage.attribute(primPath, "primvars:" + name).typeName.rfind("texCoord", 0) == 0) return name;
    return std::string();
}

std::vector<GeomSubset> geom_subsets(const Stage& stage, const std::string& primPath, const std::string& elementType,
                                     const std::string& familyName) {
    std::vector<GeomSubset> out;
    for (const std::string& child : stage.children(primPath)) {
        if (stage.type_name(child) != "GeomSubset") continue;
        // An unset elementType counts as "face". An unset familyName counts as "", so such subsets
        // match only an empty family.
        if (token_attribute(stage, child, "elementType", "face") != elementType) continue;
        if (token_attribute(stage, child, "familyName", "") != familyName) continue;
        GeomSubset subset;
        subset.path = child;
        for (double i : stage.attribute(child, "indices").value.numbers)
            subset.indices.push_back(std::fabs(i) < 9.2e18 ? int64_t(i) : -1);
        out.push_back(std::move(subset));
    }
    return out;
}

}  // namespace qel::usd
