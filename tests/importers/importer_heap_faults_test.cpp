// Small splat and model files imported with each of their engine-heap requests
// failed in turn. Every run either gives what an unfailed run gives or fails
// with OutOfMemory and an error line naming the file; none reaches past a block
// (the containers log that as a failed assertion) or leaks (the engine scope
// checks), and the next unfailed import succeeds.
#include "core/heap_faults.h"
#include "importer_test_env.h"
#include "importers/gaussian_field_loader.h"
#include "processing/gaussian_splat.h"

namespace importer_test {
namespace {

using qel::EAssetFileType;

enum class Kind { Splats, Mesh };

struct FaultCase {
    const char* name;
    EAssetFileType type;
    Kind kind;
    std::string bytes;
};

// What one import made, byte for byte.
struct Imported {
    EAssetResult result = EAssetResult::InvalidData;
    std::string bytes;
};

template <typename T>
void append_bytes(std::string& out, const T* data, uint32_t count) {
    out.append(reinterpret_cast<const char*>(data), sizeof(T) * count);
}

std::string ply_text() {
    std::string text = "ply\nformat ascii 1.0\nelement vertex 2\n";
    for (const char* p : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                          "rot_0", "rot_1", "rot_2", "rot_3"}) {
        text += std::string("property float ") + p + "\n";
    }
    return text + "end_header\n0 0 0 0.1 0.2 0.3 0 0 0 0 1 0 0 0\n1 2 3 0.4 0.5 0.6 1 -1 -1 -1 0.5 0.5 0.5 0.5\n";
}

// Version 2 stored without gzip: a 16-byte header, then the arrays of two splats.
std::string spz_bytes() {
    std::string out;
    put<uint32_t>(out, 0x5053474Eu);
    put<uint32_t>(out, 2);
    put<uint32_t>(out, 2);
    out += std::string("\0\x0c\0\0", 4);  // degree 0, 12 fractional bits
    for (uint32_t i = 0; i < 2 * (9 + 1 + 3 + 3 + 3); ++i) out += static_cast<char>(17 * i + 3);
    return out;
}

// Two placements of one mesh: an indexed triangle list and a strip over the
// same four points; an embedded image that no material uses.
std::string gltf_text() {
    std::string bin;
    for (float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f}) put(bin, f);
    for (uint16_t i : {0, 1, 2, 2, 1, 3}) put(bin, i);
    return R"({"asset": {"version": "2.0"},
      "buffers": [{"byteLength": 60, "uri": "data:application/octet-stream;base64,)" + base64(bin) + R"("}],
      "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": 48, "byteLength": 12}],
      "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3", "min": [0,0,0], "max": [1,1,0]},
                    {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}],
      "images": [{"uri": "data:image/png;base64,)" + base64("not decoded") + R"("}],
      "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1},
                                 {"attributes": {"POSITION": 0}, "mode": 5}]}],
      "nodes": [{"mesh": 0}, {"mesh": 0, "translation": [2, 0, 0]}],
      "scenes": [{"nodes": [0, 1]}]})";
}

std::vector<FaultCase> fault_cases() {
    const Facet facet{{0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    const Facet other{{0, 0, 1}, {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    return {
        {"tiny.ply", EAssetFileType::Ply, Kind::Splats, ply_text()},
        {"tiny.spz", EAssetFileType::Spz, Kind::Splats, spz_bytes()},
        {"tiny.stl", EAssetFileType::Stl, Kind::Mesh, stl_bytes({facet, other})},
        {"tiny.obj", EAssetFileType::Obj, Kind::Mesh, "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n"},
        {"tiny.gltf", EAssetFileType::Gltf, Kind::Mesh, gltf_text()},
    };
}

class ImporterHeapFaults : public ImporterTest {
protected:
    // The read and load steps of the file, with the nth heap request from now
    // failing (0: none); what they made is freed again.
    Imported import(const FaultCase& c, const std::string& path, uint64_t nth, uint64_t* requests = nullptr) {
        qel::AssetRecord record;
        record.kind = c.kind == Kind::Mesh ? EAssetType::Mesh : EAssetType::GaussianField;
        record.fileType = c.type;
        Imported out;
        qel::heap_faults::fail_heap_allocation(nth);
        if (c.kind == Kind::Mesh) {
            out.result = qel::read_mesh(path.c_str(), &record, 0, 0);
            if (out.result == EAssetResult::Success) out.result = qel::load_mesh(path.c_str(), &record, 0, 0);
        } else {
            out.result = qel::read_gaussian_field(path.c_str(), &record, 0, 0);
            if (out.result == EAssetResult::Success) {
                out.result = qel::load_gaussian_field(path.c_str(), &record, 0, 0);
            }
        }
        if (requests) *requests = qel::heap_faults::heap_allocation_count();
        qel::heap_faults::reset();

        if (out.result != EAssetResult::Success) {
            // A failed step leaves nothing behind in the record.
            EXPECT_EQ(record.params.data, nullptr);
            EXPECT_EQ(record.params.size, 0u);
        } else if (c.kind == Kind::Mesh) {
            auto* mesh = static_cast<qel::MeshAsset*>(record.params.data);
            append_bytes(out.bytes, mesh->vertices.data(), mesh->vertices.size());
            append_bytes(out.bytes, mesh->indices.data(), mesh->indices.size());
            append_bytes(out.bytes, mesh->subMeshes.data(), mesh->subMeshes.size());
            out.bytes += "materials " + std::to_string(mesh->materials.size());
            mesh->allocator->make_delete(mesh);
        } else {
            auto* field = static_cast<qel::GaussianField*>(record.params.data);
            append_bytes(out.bytes, field->splats.data(), field->splats.size());
            field->allocator->make_delete(field);
        }
        return out;
    }

    bool has_error_naming(const std::string& path) const {
        for (const qel::test::LoggedLine& line : log.lines) {
            if (line.level == qel::LOG_ERROR && line.text.find(path) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(ImporterHeapFaults, EachFailedRequestGivesTheSameImportOrOutOfMemory) {
    for (const FaultCase& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_file(path, c.bytes);
        // The first import also makes the default material; the count is taken
        // on a later one, as every run of the walk finds it made.
        const Imported first = import(c, path, 0);
        ASSERT_EQ(first.result, EAssetResult::Success);
        uint64_t requests = 0;
        const Imported expected = import(c, path, 0, &requests);
        ASSERT_EQ(expected.result, EAssetResult::Success);
        ASSERT_EQ(expected.bytes, first.bytes);
        ASSERT_GT(requests, 0u);
        log.clear();

        for (uint64_t nth = 1; nth <= requests; ++nth) {
            SCOPED_TRACE(nth);
            const Imported faulted = import(c, path, nth);
            if (faulted.result == EAssetResult::Success) {
                EXPECT_EQ(faulted.bytes, expected.bytes);
            } else {
                EXPECT_EQ(faulted.result, EAssetResult::OutOfMemory);
                EXPECT_TRUE(has_error_naming(path));
            }
            EXPECT_EQ(log.count_containing("Assertion failed"), 0u);
            const Imported after = import(c, path, 0);
            EXPECT_EQ(after.result, EAssetResult::Success);
            EXPECT_EQ(after.bytes, expected.bytes);
            log.clear();
        }
    }
}

}  // namespace
}  // namespace importer_test
