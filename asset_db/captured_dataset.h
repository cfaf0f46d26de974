#pragma once
// A captured dataset: a directory of photographs taken around a subject and its
// "/transforms.json", which holds the camera intrinsics and, per photograph, its
// path and camera-to-world matrix. Independent of any scene.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/allocator.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

struct CapturedFrame {
    explicit CapturedFrame(Allocator* allocator) : allocator(allocator), file_path(allocator) {}
    CapturedFrame(const CapturedFrame& other) = default;
    // Copies the values; keeps its own allocator.
    CapturedFrame& operator=(const CapturedFrame& other) {
        file_path = other.file_path;
        sharpness = other.sharpness;
        for (uint32_t i = 0; i < 16; ++i) transform_matrix[i] = other.transform_matrix[i];
        return *this;
    }

    Allocator* allocator;
    String file_path;  // as written in the file
    float sharpness = 0.0f;
    // Column by column: element (r, c) of the file's 4 x 4 matrix is at r + 4c.
    float transform_matrix[16] = {};
};

struct CapturedDataset {
    explicit CapturedDataset(Allocator* allocator) : allocator(allocator), camera_model(allocator), frames(allocator) {}

    Allocator* allocator;
    uint32_t datasetType = 0;  // 0: the "/transforms.json" layout, the only one
    float camera_angle_x = 0.0f;
    float camera_angle_y = 0.0f;
    float fl_x = 0.0f;
    float fl_y = 0.0f;
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;
    float k4 = 0.0f;
    float p1 = 0.0f;
    float p2 = 0.0f;
    bool is_fisheye = false;
    float cx = 0.0f;
    float cy = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
    float aabb_scale = 1.0f;
    String camera_model;  // read, never written
    Vector<CapturedFrame> frames;  // in file order
};

// Reads a NUL-terminated "/transforms.json" text into `dataset`: keys that are
// absent or of another form keep their defaults. InvalidData for a text that is
// not JSON or whose root is not an object; OutOfMemory when what it holds could
// not be stored (the dataset may then hold part of it).
EAssetResult parse_transforms_json(const char* text, CapturedDataset& dataset, Allocator* scratch);

// Creates the directory (with its missing parents) when nothing exists there and
// writes the dataset's "/transforms.json" into it.
bool save_captured_dataset(const CapturedDataset& dataset, const char* directory);

// Writes "<directory>/transforms.json", replacing the file only once the whole
// text is written. False, with an error logged, when it could not be.
bool write_transforms_json(const CapturedDataset& dataset, const char* directory);

}  // namespace qel
