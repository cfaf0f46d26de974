/*
 * Converts between a CapturedDataset and the text of its transforms JSON, in both directions.
 * parse_transforms_json parses the text into a document on a caller's scratch allocator and copies
 * the intrinsics, camera model and each frame out of it, so nothing in the dataset points into the
 * document once the call returns. write_transforms_json builds a document from the same key
 * tables, serialises it into a string on the system allocator and then replaces the file
 * atomically. save_captured_dataset first makes the directory when it is absent and refuses any
 * datasetType but 0.
 */
#include "asset_db/captured_dataset.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "asset_db/atomic_file.h"
#include "asset_db/json.h"
#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";

// Pairs a JSON key with a pointer to the float member it maps to, so one table drives both the
// reader (dataset.*field is the target) and the writer, and the two cannot drift apart in names or
// order.
struct FloatKey {
    const char* name;
    float CapturedDataset::*field;
};

// Intrinsics in file order; "is_fisheye" sits between "p2" and "cx".
const FloatKey kLensKeys[] = {
    {"camera_angle_x", &CapturedDataset::camera_angle_x}, {"camera_angle_y", &CapturedDataset::camera_angle_y},
    {"fl_x", &CapturedDataset::fl_x}, {"fl_y", &CapturedDataset::fl_y}, {"k1", &CapturedDataset::k1},
    {"k2", &CapturedDataset::k2}, {"k3", &CapturedDataset::k3}, {"k4", &CapturedDataset::k4},
    {"p1", &CapturedDataset::p1}, {"p2", &CapturedDataset::p2},
};
// Kept apart from kLensKeys so the reader and the writer can both handle is_fisheye between their
// two loops.
const FloatKey kImageKeys[] = {
    {"cx", &CapturedDataset::cx}, {"cy", &CapturedDataset::cy}, {"w", &CapturedDataset::w},
    {"h", &CapturedDataset::h}, {"aabb_scale", &CapturedDataset::aabb_scale},
};

// False when the frame's path could not be stored.
bool read_frame(const JsonValue& source, CapturedFrame& frame) {
    const char* text = nullptr;
    uint32_t length = 0;
    // A missing or non-string file_path is not an error and leaves the path unchanged; only an
    // assign that cannot store the text makes the frame fail.
    if (json_get_member(source, "file_path", text, length) && !frame.file_path.assign(text, length)) {
        return false;
    }
    json_get_member(source, "sharpness", frame.sharpness);
    const JsonValue* matrix = json_find_member(source, "transform_matrix");
    // Without a matrix array the frame still counts as read, and its matrix keeps whatever it
    // held.
    if (!matrix || !matrix->IsArray()) return true;
    // Rows and columns past the fourth are ignored, and short ones leave the remaining elements
    // alone. Storage is column by column: the file's row 1, column 3 goes to index 1 + 4*3 = 13.
    for (uint32_t r = 0; r < 4 && r < matrix->Size(); ++r) {
        const JsonValue& row = (*matrix)[r];
        if (!row.IsArray()) continue;  // leaves the row at its defaults
        for (uint32_t c = 0; c < 4 && c < row.Size(); ++c)
            if (row[c].IsNumber()) frame.transform_matrix[r + 4 * c] = static_cast<float>(row[c].GetDouble());
    }
    return true;
}

// Every missing directory of `path`, parents first.
bool create_directories(const char* path) {
    // The path is copied because the loop below cuts it in place with temporary NULs, which the
    // const input cannot take.
    LinearAllocatorScope scope;
    if (!scope.allocator()) return false;
    String partial(scope.allocator(), path);
    const uint32_t length = partial.length();
    // The String constructor gives no result, so a copy shorter than the input is how a failed
    // allocation shows.
    if (length != std::strlen(path)) {
        QEL_LOG_ERROR(kTag, "Out of memory while creating the directory %s.", path);
        return false;
    }
    char* chars = partial.mChars.mData;
    // Each '/' and the end of the text close one prefix, and starting at 1 skips a leading '/' so
    // mkdir never gets an empty path. For "a/b/c" it makes "a" at i=1, "a/b" at i=3 and "a/b/c" at
    // i=5.
    for (uint32_t i = 1; i <= length; ++i) {
        if (i < length && chars[i] != '/') continue;
        const char saved = chars[i];
        chars[i] = '\0';
        // EEXIST is accepted so that parents which already exist do not stop the walk.
        if (::mkdir(chars, 0777) != 0 && errno != EEXIST) {
            QEL_LOG_ERROR(kTag, "Cannot create the directory %s: %s", chars, std::strerror(errno));
            return false;
        }
        // Restoring the separator lets the next prefix run on through it.
        chars[i] = saved;
    }
    return true;
}

}  // namespace

EAssetResult parse_transforms_json(const char* text, CapturedDataset& dataset, Allocator* scratch) {
    JsonAllocator allocator(scratch);
    JsonDocument document(&allocator);
    const char* error = nullptr;
    uint64_t offset = 0;
    // A null text is parsed as empty and so fails as invalid data.
    if (!json_parse(document, text, text ? std::strlen(text) : 0, &error, &offset)) {
        QEL_LOG_ERROR(kTag, "JSON parse error at offset %zu: %s", static_cast<size_t>(offset), error);
        return EAssetResult::InvalidData;
    }
    if (!document.IsObject()) {
        QEL_LOG_ERROR(kTag, "JSON parse error at offset %zu: %s", static_cast<size_t>(0),
                      "The document root is not an object.");
        return EAssetResult::InvalidData;
    }
    for (const FloatKey& key : kLensKeys) json_get_member(document, key.name, dataset.*key.field);
    json_get_member(document, "is_fisheye", dataset.is_fisheye);
    for (const FloatKey& key : kImageKeys) json_get_member(document, key.name, dataset.*key.field);
    const char* model = nullptr;
    uint32_t modelLength = 0;
    if (json_get_member(document, "camera_model", model, modelLength) &&
        !dataset.camera_model.assign(model, modelLength)) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading the transforms JSON: no room for its camera model "
                            "(%u bytes).", modelLength);
        return EAssetResult::OutOfMemory;
    }
    const JsonValue* frames = json_find_member(document, "frames");
    if (frames && frames->IsArray()) {
        // Frames are appended, not replaced: a dataset that already holds frames keeps them ahead
        // of the new ones.
        for (const JsonValue& source : frames->GetArray()) {
            CapturedFrame* frame = dataset.frames.emplace_back();
            // Both failures here come from allocation: emplace_back gives null when it cannot
            // grow, and read_frame fails only when the path cannot be stored.
            if (!frame || !read_frame(source, *frame)) {
                QEL_LOG_ERROR(kTag, "Out of memory while reading the transforms JSON: no room for its %u frames.",
                              frames->Size());
                return EAssetResult::OutOfMemory;
            }
        }
    }
    QEL_LOG_INFO(kTag, "Loaded dataset with %u frames (%.0fx%.0f)", dataset.frames.size(),
                 static_cast<double>(dataset.w), static_cast<double>(dataset.h));
    return EAssetResult::Success;
}

bool write_transforms_json(const CapturedDataset& dataset, const char* directory) {
    if (directory == nullptr) {
        QEL_LOG_ERROR(kTag, "Cannot write transforms JSON without a directory.");
        return false;
    }
    // The text lives on the system allocator because it must outlive the scratch scope below,
    // which frees the whole document when it closes.
    Allocator* textAllocator = memory_globals::system_allocator();
    if (!textAllocator) return false;
    String text(textAllocator);
    {
        LinearAllocatorScope scope;
        if (!scope.allocator()) {
            QEL_LOG_ERROR(kTag, "Cannot write transforms JSON: the calling thread has no scratch allocator.");
            return false;
        }
        JsonAllocator allocator(scope.allocator());
        JsonDocument document(&allocator);
        document.SetObject();
        for (const FloatKey& key : kLensKeys) json_add_member(document, key.name, dataset.*key.field, allocator);
        json_add_member(document, "is_fisheye", dataset.is_fisheye, allocator);
        for (const FloatKey& key : kImageKeys) json_add_member(document, key.name, dataset.*key.field, allocator);
        // Built apart and added last, so "frames" follows every intrinsic in the file. Each
        // PushBack moves the value it is given, which is why row and object are made anew on each
        // pass.
        JsonValue frames(rapidjson::kArrayType);
        for (const CapturedFrame& frame : dataset.frames) {
            if (allocator.failed()) break;
            JsonValue object(rapidjson::kObjectType);
            json_add_member(object, "file_path", frame.file_path.c_str(), allocator);
            json_add_member(object, "sharpness", frame.sharpness, allocator);
            JsonValue matrix(rapidjson::kArrayType);
            for (uint32_t r = 0; r < 4; ++r) {
                JsonValue row(rapidjson::kArrayType);
                for (uint32_t c = 0; c < 4; ++c)
                    row.PushBack(JsonValue(static_cast<double>(frame.transform_matrix[r + 4 * c])), allocator);
                matrix.PushBack(row, allocator);
            }
            json_add_member(object, "transform_matrix", matrix, allocator);
            frames.PushBack(object, allocator);
        }
        json_add_member(document, "frames", frames, allocator);
        if (allocator.failed()) {
            QEL_LOG_ERROR(kTag, "Cannot write transforms JSON: %s", kJsonTooLargeText);
            // Records the message for json_write_failure, flagged as a memory failure.
            set_json_write_failure(true, "%s", kJsonTooLargeText);
            return false;
        }
        if (!json_write(document, true, text, kTag)) return false;
    }
    String path(textAllocator);
    if (!path.assign(directory) || !path.append("/transforms.json")) {
        QEL_LOG_ERROR(kTag, "Out of memory while naming the transforms JSON in %s.", directory);
        return false;
    }
    return write_file_atomically(path.c_str(), text.c_str(), text.length(), kTag);
}

bool save_captured_dataset(const CapturedDataset& dataset, const char* directory) {
    if (directory == nullptr || directory[0] == '\0') {
        QEL_LOG_ERROR(kTag, "Cannot save a captured dataset without a directory.");
        return false;
    }
    // Directories are made before the dataset type is checked.
    if (!path_exists(directory) && !create_directories(directory)) return false;
    if (dataset.datasetType != 0) {
        QEL_LOG_ERROR(kTag, "Unsupported dataset type for saving: %u", dataset.datasetType);
        return false;
    }
    return write_transforms_json(dataset, directory);
}

}  // namespace qel
