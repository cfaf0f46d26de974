#pragma once
// The camera records of one GPU scene: one per scene camera in the scene's
// camera order, then the main camera (CPU index -1), in the buffer "CamBuff"
// that programs read as "_CameraBuffer", filled through "CamUpBuff".
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "render/scene/gpu_records.h"

namespace qel {

struct CameraAsset;
struct SceneInstance;
class TextureManager;

inline constexpr int32_t kMainCamera = -1;

class CameraSet {
public:
    explicit CameraSet(Allocator* allocator)
        : mCameras(allocator), mClampedPlanesReported(allocator), mClampedSppReported(allocator) {}
    ~CameraSet() { destroy_buffers(); }
    CameraSet(const CameraSet&) = delete;
    CameraSet& operator=(const CameraSet&) = delete;

    // Fills the main camera from the default camera; its lookup-table and
    // sampler slots start as "none". Acquires "linear_clamp_sampler".
    void init(VulkanDevice* device);
    // -1 is the main camera; an index past the scene cameras is reported and
    // answered with the main camera.
    GpuCamera& get(int32_t index);
    const GpuCamera& get(int32_t index) const;
    // A camera whose clip planes or samples per pixel the record cannot hold
    // (or whose planes are no range) is warned about once for each (by its
    // uuid) until the records are cleared. False, with the records left as they
    // were, when they cannot grow to the scene's cameras (logged).
    [[nodiscard]] bool update_from_scene(const SceneInstance& scene, TextureManager& textures);
    // Each is false, with nothing copied, when the buffers cannot be made or
    // the records cannot be written; they are tried again at the next call.
    bool upload(CommandBuffer* cmd);
    // Writes the scene cameras too when the buffers were made anew.
    bool upload_main_camera(CommandBuffer* cmd);
    // Recorded uploads of the scene cameras' records, never reset.
    uint32_t scene_uploads() const { return mSceneUploads; }
    // A recorded upload of them never ran: the next main-camera upload writes them.
    void forget_scene_upload() { mSceneRecordsWritten = false; }
    bool ensure_gpu_buffers();
    void clear();
    // What the rendering scene does on its own when it clears.
    void clear_records() {
        mCameras.clear();
        mClampedPlanesReported.clear();
        mClampedSppReported.clear();
    }
    void destroy_buffers();

    uint32_t count() const { return mCameras.size(); }
    GraphicsBuffer* buffer() const { return mBuffer; }
    AssetRef sampler() const { return mSampler; }

private:
    void report_clamped_planes(const CameraAsset& camera);
    void report_clamped_spp(const CameraAsset& camera);

    VulkanDevice* mDevice = nullptr;
    GpuCamera mMain{};
    Vector<GpuCamera> mCameras;
    GraphicsBuffer* mBuffer = nullptr;
    GraphicsBuffer* mUpload = nullptr;
    uint32_t mRecordCount = 0;
    bool mSceneRecordsWritten = false;  // the scene cameras are in the buffers made last
    uint32_t mSceneUploads = 0;
    AssetRef mSampler = 0;
    Vector<uint64_t> mClampedPlanesReported;  // uuids of the cameras warned about
    Vector<uint64_t> mClampedSppReported;
};

}  // namespace qel
