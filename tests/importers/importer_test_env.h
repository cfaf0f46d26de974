/*
 * Gives each importer test a fresh engine scope and asset database in SetUp and tears them down in
 * reverse order in TearDown, so no state carries from one test to the next. Loads go through the
 * database (load_mesh, load_scene) or call only the mesh importer's read and load steps
 * (import_only). import_only meshes belong to the fixture until TearDown. The free functions build
 * model files byte by byte (STL, GLB, glTF, PNG) and read back texels and records for the checks.
 */
#pragma once
// Set-up of the importer tests: the engine with its string cache, a started
// asset database with the binary, primitive, mesh and scene kinds, and a
// material kind that converts importer materials by their uri's prefix as the
// database's material loader does. Helpers write the small model files the
// tests load.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "asset_db/binary_loader.h"
#include "asset_db/path_utils.h"
#include "asset_db/scene_asset.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "importers/material_converters.h"
#include "importers/mesh_loader.h"
#include "importers/scene_loader.h"
#include "processing/image_writer.h"
#include "processing/mesh_asset.h"
#include "processing/primitive_loader.h"
#include "processing/texture_asset.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace importer_test {

using qel::AssetDB;
using qel::AssetRef;
using qel::EAssetResult;
using qel::EAssetStatus;
using qel::EAssetType;

// Materials named "unloadable" fail, as a material the database cannot make would.
inline EAssetResult test_load_material(const char* uri, qel::AssetRecord* record, uint32_t, uint32_t) {
    // A uri containing ":unloadable" fails before anything is allocated, so a failed material
    // leaves no object to free.
    if (std::string(uri ? uri : "").find(":unloadable") != std::string::npos) return EAssetResult::InvalidData;
    AssetDB* db = qel::Singleton<AssetDB>::get();
    auto* material = db->allocator()->make_new<qel::MaterialAsset>();
    const std::string u = uri ? uri : "";
    // The name is the text after the second colon, e.g. "mtl:/models:metal" gives "metal"; with
    // fewer than two colons the name is empty.
    const size_t colon = u.find(':', u.find(':') + 1);
    const std::string name = colon == std::string::npos ? "" : u.substr(colon + 1);
    bool converted = false;
    if (u.rfind("mtl:", 0) == 0) {
        // The converter reads the importer's material bytes that the request left in the record's
        // params.
        converted = qel::convert_mtl_material(material, record->params.size, record->params.data, uri, name.c_str());
    } else if (u.rfind("gltf:", 0) == 0) {
        converted = qel::convert_gltf_material(material, record->params.size, record->params.data, uri, name.c_str());
    }
    // An unknown prefix or a failed conversion still yields a usable default material with the
    // default sampler, and the step still reports Success.
    if (!converted) {
        qel::reset_importer_material(*material);
        material->sampler = qel::acquire_default_sampler();
    }
    // The record now owns the material; test_unload_material frees it from the same database
    // allocator.
    record->params.data = material;
    record->params.size = sizeof(qel::MaterialAsset);
    return EAssetResult::Success;
}

inline EAssetResult test_unload_material(const char*, qel::AssetRecord* record) {
    // The object is freed only when the record is loaded and holds data; params are cleared in
    // every case, so a second unload frees nothing.
    if (qel::is_asset_loaded(record->status) && record->params.data) {
        qel::Singleton<AssetDB>::get()->allocator()->make_delete(static_cast<qel::MaterialAsset*>(record->params.data));
    }
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

// Fixture shared by the importer tests; derived fixtures may override database_allocator to change
// where the database and its importers allocate.
class ImporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine scope is made first and reset last, so the database lives entirely inside it
        // and its leak checks cover everything the test did.
        mEngine.emplace(&log, qel::test::EngineScope::Strings::WithCache);
        qel::Singleton<AssetDB>::create(database_allocator());
        AssetDB& d = db();
        qel::register_binary_loader(d);
        qel::register_primitive_loader(d);
        // The material kind uses the test's load and unload functions instead of the database's
        // own material loader.
        d.register_asset_step(EAssetType::Material, "load_material", test_load_material);
        d.loader_entry(EAssetType::Material).unload = test_unload_material;
        qel::register_mesh_loader(d);
        qel::register_scene_loader(d);
    }
    void TearDown() override {
        // Meshes from import_only were made outside the database, so the fixture frees them
        // itself, before the database and its allocator go away.
        for (qel::MeshAsset* mesh : mImported) mesh->allocator->make_delete(mesh);
        qel::Singleton<AssetDB>::destroy();
        mEngine.reset();
    }
    static AssetDB& db() { return *qel::Singleton<AssetDB>::get(); }
    // The allocator the database and its importers draw from.
    virtual qel::Allocator* database_allocator() { return qel::memory_globals::system_allocator(); }

    // Acquires and loads a mesh; null when it did not end Ready.
    const qel::MeshAsset* load_mesh(const std::string& path, uint32_t flags = 0) {
        // lastRef is set even when loading fails, so a test can still inspect the failed record
        // through it.
        const AssetRef ref = db().acquire(path.c_str(), EAssetType::Mesh, -1, {}, flags, true);
        lastRef = ref;
        const qel::AssetRecord* record = db().find_record(ref);
        if (record->status != EAssetStatus::Ready) return nullptr;
        return static_cast<const qel::MeshAsset*>(record->params.data);
    }
    // Runs only the read and load stages of a mesh (no smoothing, tangents or
    // meshlets), so that vertices, indices and sub-mesh counts are the importer's.
    qel::MeshAsset* import_only(const std::string& path, uint32_t flags = 0, uint32_t kindFlags = 0) {
        qel::AssetRecord r;
        r.kind = EAssetType::Mesh;
        // Lowercasing the extension lets an upper-case file name pick the same file type as a
        // lower-case one.
        qel::String ext = qel::get_lowercase_extension(path.c_str(), qel::memory_globals::system_allocator());
        r.fileType = qel::asset_file_type_from_extension(ext.c_str(), ext.length());
        r.flags = flags;
        // On a failed step nothing is tracked and null is returned; the record is only a local.
        if (qel::read_mesh(path.c_str(), &r, kindFlags, 0) != EAssetResult::Success) return nullptr;
        if (qel::load_mesh(path.c_str(), &r, kindFlags, 0) != EAssetResult::Success) return nullptr;
        auto* mesh = static_cast<qel::MeshAsset*>(r.params.data);
        // Tracked here so TearDown frees it; callers must not delete it.
        mImported.push_back(mesh);
        return mesh;
    }
    // Loads a scene file; null when it did not end Ready.
    const qel::SceneAsset* load_scene(const std::string& path) {
        lastRef = db().acquire(path.c_str(), EAssetType::Scene, -1, {}, 0, true);
        const qel::AssetRecord* r = db().find_record(lastRef);
        if (r->status != EAssetStatus::Ready) return nullptr;
        return static_cast<const qel::SceneAsset*>(r->params.data);
    }
    const qel::MeshAsset* mesh_data(AssetRef ref) {
        const qel::AssetRecord* r = db().find_record(ref);
        // Any status other than Ready gives null rather than a pointer to params of an unfinished
        // record.
        return r->status == EAssetStatus::Ready ? static_cast<const qel::MeshAsset*>(r->params.data) : nullptr;
    }
    const qel::AssetRecord* record(AssetRef ref) { return db().find_record(ref); }
    const qel::MaterialAsset* material(AssetRef ref) {
        return static_cast<const qel::MaterialAsset*>(db().find_record(ref)->params.data);
    }
    std::string uri_of(AssetRef ref) {
        // The uri is copied into the returned std::string while the decoded value is still alive.
        qel::DecodedAssetRef decoded = qel::decode_asset_ref(ref, qel::memory_globals::system_allocator());
        return decoded.uri.c_str();
    }

    // Only warning and error lines are recorded, so the tests' log checks never see lower levels.
    qel::test::RecordingLogger log{qel::LOG_WARNING | qel::LOG_ERROR};
    qel::test::TempDir dir{"qel_importers"};
    AssetRef lastRef = 0;

private:
    // Held in an optional so SetUp can construct the scope and TearDown can end it at a chosen
    // point.
    std::optional<qel::test::EngineScope> mEngine;
    std::vector<qel::MeshAsset*> mImported;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        // Parent folders are made first so tests can write into nested paths; the path is
        // single-quoted for the shell.
        const std::string command = "mkdir -p '" + path.substr(0, slash) + "'";
        // A failed mkdir is a non-fatal failure; the write below is still tried.
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
    // Binary and truncating, so the file holds exactly these bytes even when it existed before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename T>
void put(std::string& out, T value) {
    // Appends the value's raw bytes in host byte order, which the STL and GLB builders rely on for
    // their little-endian fields.
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The normal followed by three corners, the order of one binary STL facet record.
struct Facet {
    float normal[3];
    float v[3][3];
};

// A binary STL; `header` fills the first bytes of the 80-byte header.
inline std::string stl_bytes(const std::vector<Facet>& facets, const std::string& header = "binary") {
    // The header is zero-filled; a longer text is cut at 80 bytes.
    std::string out(80, '\0');
    std::memcpy(out.data(), header.data(), header.size() < 80 ? header.size() : 80);
    put<uint32_t>(out, static_cast<uint32_t>(facets.size()));
    for (const Facet& f : facets) {
        for (float x : f.normal) put(out, x);
        for (const auto& v : f.v) {
            for (float x : v) put(out, x);
        }
        // Each facet ends with a zero attribute count, making 50 bytes per facet: two facets give
        // 80 + 4 + 100 = 184 bytes.
        put<uint16_t>(out, 0);
    }
    return out;
}

inline std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each whole group of three bytes becomes four characters, e.g. 0x01 0x02 0x03 gives n =
    // 0x010203, six-bit groups 0, 16, 8, 3, so "AQID".
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += table[(n >> (6 * k)) & 63];
    }
    // One leftover byte gives two characters and "=="; the 11 bytes of "not decoded" leave two, so
    // the last group ends in a single "=".
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// A GLB container around a JSON chunk and a binary chunk.
inline std::string glb_bytes(std::string json, std::string bin) {
    while (json.size() % 4) json += ' ';
    while (bin.size() % 4) bin += '\0';
    std::string out = "glTF";
    put<uint32_t>(out, 2);
    // Total length is the 12-byte header, the 8-byte JSON chunk header and the padded JSON, plus 8
    // and the BIN bytes when present: 32 bytes of JSON and 60 of BIN give 120.
    put<uint32_t>(out, static_cast<uint32_t>(12 + 8 + json.size() + (bin.empty() ? 0 : 8 + bin.size())));
    put<uint32_t>(out, static_cast<uint32_t>(json.size()));
    out += "JSON";
    out += json;
    // An empty binary part leaves out the BIN chunk entirely rather than writing one of length
    // zero.
    if (!bin.empty()) {
        put<uint32_t>(out, static_cast<uint32_t>(bin.size()));
        out += std::string("BIN\0", 4);
        out += bin;
    }
    return out;
}

// `nodes` nodes, each placing the one mesh of `vertices` unindexed vertices;
// the buffer is a file beside it.
inline std::string write_instanced_gltf(const std::string& path, uint32_t vertices, uint32_t nodes) {
    std::string bin;
    for (uint32_t i = 0; i < vertices; ++i) {
        // Coordinates cycle by 7, 5 and 3, so vertex 8 sits at (1, 3, 2).
        for (float f : {float(i % 7), float(i % 5), float(i % 3)}) put(bin, f);
    }
    write_file(path + ".bin", bin);
    // The buffer uri is the bare file name, so the importer must resolve it against the glTF
    // file's own folder.
    const std::string file = path.substr(path.rfind('/') + 1);
    std::string json = R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": )" + std::to_string(bin.size()) +
                       R"(, "uri": ")" + file + R"(.bin"}], "bufferViews": [{"buffer": 0, "byteLength": )" +
                       std::to_string(bin.size()) + R"(}], "accessors": [{"bufferView": 0, "componentType": 5126, "count": )" +
                       std::to_string(vertices) + R"(, "type": "VEC3"}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}], "nodes": [)";
    std::string roots;
    for (uint32_t n = 0; n < nodes; ++n) {
        // Node n is moved by n along x and listed as a scene root; three nodes give roots "0,1,2".
        json += (n ? "," : "") + std::string(R"({"mesh":0,"translation":[)") + std::to_string(n) + ",0,0]}";
        roots += (n ? "," : "") + std::to_string(n);
    }
    json += R"(], "scenes": [{"nodes": [)" + roots + "]}]}";
    write_file(path, json);
    return path;
}

// A one-row RGBA8 image of `texels`.
inline void write_rgba_png(const std::string& path, const std::vector<uint8_t>& texels, int32_t width) {
    // ASSERT_TRUE inside this void helper stops only the helper, not the calling test.
    ASSERT_TRUE(qel::write_png(path.c_str(), width, 1, 4, texels.data(), 0)) << path;
}

// The texture of a Ready texture asset, else null.
inline const qel::TextureAsset* texture_data(AssetRef ref) {
    const qel::AssetRecord* record = qel::Singleton<AssetDB>::get()->find_record(ref);
    return record->status == EAssetStatus::Ready ? static_cast<const qel::TextureAsset*>(record->params.data) : nullptr;
}

// The first row of an RGBA8 texture's top mip.
inline std::vector<uint8_t> texels_of(const qel::TextureAsset& texture) {
    // Copies width * 4 bytes from the start of the texture's bytes, one RGBA8 row.
    return std::vector<uint8_t>(texture.bytes.data(), texture.bytes.data() + texture.width * 4);
}

// Third-party model files installed by the set-up (see THIRD_PARTY.md).
inline std::string assimp_model(const std::string& name) { return "/usr/share/assimp/models/" + name; }
inline std::string robot_data(const std::string& name) {
    // Keeps the configured Python path up to its last "/bin/" (e.g. "/opt/env/bin/python" gives
    // "/opt/env") and appends the data folder under site-packages.
    return std::string(QEL_REFERENCE_PYTHON).substr(0, std::string(QEL_REFERENCE_PYTHON).rfind("/bin/")) +
           "/lib/python3.11/site-packages/cmeel.prefix/share/example-robot-data/" + name;
}

// An absolute, inclusive tolerance, so values exactly eps apart still count as near.
inline bool near(float a, float b, float eps = 1e-5f) { return std::fabs(a - b) <= eps; }
inline bool near3(qel::float3 a, qel::float3 b, float eps = 1e-5f) {
    return near(a.x, b.x, eps) && near(a.y, b.y, eps) && near(a.z, b.z, eps);
}

}  // namespace importer_test
