/*
 * Keeps the GPU camera records of a scene on the CPU and copies them into a device buffer. init
 * fills the main camera and acquires the shared sampler. update_from_scene rebuilds one record per
 * scene camera from its asset and profile. upload and upload_main_camera stage records in the
 * upload buffer and record copies into the device buffer, which ensure_gpu_buffers sizes for the
 * scene cameras plus the main camera in the last slot. mSceneRecordsWritten links the two uploads,
 * so newly made buffers never receive the main camera without the scene records.
 */
#include "render/scene/camera_set.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/scene_instance.h"
#include "render/scene/texture_manager.h"

namespace qel {

// set_defaults leaves the lookup-table and sampler slots as they were, so they are set to none
// here; the main camera gets no slots from a texture manager.
void CameraSet::init(VulkanDevice* device) {
    mDevice = device;
    gpu_camera::set_defaults(CameraAsset(), mMain);
    mMain.lutSlot = kGpuSlotNone;
    mMain.samplerSlot = kGpuSlotNone;
    if (AssetDB* db = Singleton<AssetDB>::get())
        mSampler = db->acquire("linear_clamp_sampler", EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true);
}

// The sign is tested before the cast to unsigned, so a negative index other than -1 cannot wrap
// into range; after the assertion it gets the main record.
GpuCamera& CameraSet::get(int32_t index) {
    if (index == kMainCamera) return mMain;
    if (index < 0 || static_cast<uint32_t>(index) >= mCameras.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return mMain;
    }
    return mCameras[static_cast<uint32_t>(index)];
}

const GpuCamera& CameraSet::get(int32_t index) const { return const_cast<CameraSet*>(this)->get(index); }

namespace {

// Whether `uuid` is new to `reported`, which then holds it.
bool first_report(Vector<uint64_t>& reported, uint64_t uuid) {
    // This is a linear scan over one uuid per warned camera, so two cameras that share a uuid also
    // share one warning.
    for (uint64_t seen : reported)
        if (seen == uuid) return false;
    // A uuid that finds no room is still reported, only perhaps again later.
    (void)reported.push_back(uuid);
    return true;
}

}  // namespace

void CameraSet::report_clamped_planes(const CameraAsset& camera) {
    const gpu_camera::ClipPlanes planes = gpu_camera::storable_clip_planes(camera.nearPlane, camera.farPlane);
    // The clamp is worked out again from the asset's planes with the same call that
    // set_from_camera makes, so the warning names the planes the record holds.
    if (!planes.clamped || !first_report(mClampedPlanesReported, camera.uuid)) return;
    if (planes.invalid)
        QEL_LOG_WARNING("CameraSet",
                        "Camera %llu: the clip planes %g and %g are no range (the near plane must be positive and "
                        "the far plane past it); it is drawn with %g and %g.",
                        static_cast<unsigned long long>(camera.uuid), double(camera.nearPlane),
                        double(camera.farPlane), double(planes.nearPlane), double(planes.farPlane));
    else
        QEL_LOG_WARNING("CameraSet",
                        "Camera %llu: the clip planes %g and %g do not fit the camera record's half floats; it is "
                        "drawn with %g and %g.",
                        static_cast<unsigned long long>(camera.uuid), double(camera.nearPlane),
                        double(camera.farPlane), double(planes.nearPlane), double(planes.farPlane));
}

void CameraSet::report_clamped_spp(const CameraAsset& camera) {
    const uint32_t spp = gpu_camera::storable_spp(camera.spp);
    // For example, spp 70000 is stored as 65535 and warned about once, while 0 or 65535 pass
    // unchanged and are not reported.
    if (spp == camera.spp || !first_report(mClampedSppReported, camera.uuid)) return;
    QEL_LOG_WARNING("CameraSet",
                    "Camera %llu: %u samples per pixel do not fit the camera record's 16 bits; it is drawn with %u.",
                    static_cast<unsigned long long>(camera.uuid), camera.spp, spp);
}

bool CameraSet::update_from_scene(const SceneInstance& scene, TextureManager& textures) {
    // The resize comes first, so a failure leaves the previous records whole; afterwards record i
    // belongs to scene camera i.
    if (!mCameras.resize(scene.cameras.size())) {
        QEL_LOG_ERROR("CameraSet", "Out of memory: no room for the records of %u cameras.", scene.cameras.size());
        return false;
    }
    AssetDB* db = Singleton<AssetDB>::get();
    for (uint32_t i = 0; i < scene.cameras.size(); ++i) {
        const CameraAsset& camera = scene.cameras[i]->asset;
        CameraProfileAsset profile = gpu_camera::default_profile();
        const AssetRef profileRef = camera.cameraProfileURI;
        // A profile is copied only when its data exists and its record holds at least a full
        // CameraProfileAsset; otherwise the default profile is used.
        if (profileRef != 0 && db) {
            const void* data = db->get_data(profileRef);
            const AssetRecord* record = db->find_record(profileRef);
            if (data && record->params.size >= sizeof(CameraProfileAsset))
                std::memcpy(static_cast<void*>(&profile), data, sizeof(CameraProfileAsset));
        }
        GpuCamera& record = mCameras[i];
        gpu_camera::set_from_camera(camera, profile, record);
        report_clamped_planes(camera);
        report_clamped_spp(camera);
        // set_from_camera resets the distortion slot to none, so the texture-manager slots must be
        // assigned after it.
        record.lutSlot = textures.add_lut(profile.colorManagement.lutURI);
        record.distortionLutSlot = textures.add_texture(profile.lens.distortion.distortionLUT);
        record.samplerSlot = textures.add_sampler(mSampler);
    }
    return true;
}

bool CameraSet::ensure_gpu_buffers() {
    // There is one slot per scene camera plus one for the main camera; for example, 3 scene
    // cameras give 4 records.
    const uint32_t n = mCameras.size() + 1;
    // The buffers are reused only while the record count is unchanged, so loading a scene with a
    // different number of cameras replaces both.
    if (mRecordCount == n && mBuffer && mUpload) return true;
    destroy_buffers();
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(GpuCamera);
    mUpload = backend::create_graphics_buffer(mDevice, bytes, sizeof(GpuCamera), EGraphicsBufferType::Upload,
                                              EGraphicsBufferFlags::None, "CamUpBuff");
    mBuffer = backend::create_graphics_buffer(mDevice, bytes, sizeof(GpuCamera), EGraphicsBufferType::GPU,
                                              EGraphicsBufferFlags::None, "CamBuff");
    if (!mBuffer || !mUpload) {
        // Half a pair is no pair: both are made again next time.
        destroy_buffers();
        return false;
    }
    mRecordCount = n;
    mSceneRecordsWritten = false;
    return true;
}

bool CameraSet::upload(CommandBuffer* cmd) {
    if (!ensure_gpu_buffers()) return false;
    const uint32_t n = mCameras.size();
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(GpuCamera);
    // Records that could not be written are not copied; the next upload writes them.
    if (n > 0 && !backend::set_buffer_data(mUpload, mCameras.data(), bytes, 0)) return false;
    // With zero scene cameras the records still count as written, so upload_main_camera does not
    // call upload again.
    mSceneRecordsWritten = true;
    ++mSceneUploads;
    // The copy is only recorded into cmd. The main record is staged past these bytes, so a
    // main-camera write before cmd runs does not touch them.
    if (n > 0) backend::cmdb_copy_buffer(cmd, mUpload, 0, mBuffer, 0, bytes);
    return true;
}

bool CameraSet::upload_main_camera(CommandBuffer* cmd) {
    if (!ensure_gpu_buffers()) return false;
    // Buffers made anew hold no scene camera yet.
    if (!mSceneRecordsWritten && !upload(cmd)) return false;
    // The main record follows the scene records; with 3 scene cameras its offset is 3 *
    // sizeof(GpuCamera).
    const uint64_t offset = static_cast<uint64_t>(mCameras.size()) * sizeof(GpuCamera);
    if (!backend::set_buffer_data(mUpload, &mMain, sizeof(GpuCamera), offset)) return false;
    backend::cmdb_copy_buffer(cmd, mUpload, offset, mBuffer, offset, sizeof(GpuCamera));
    return true;
}

void CameraSet::destroy_buffers() {
    if (mUpload) backend::destroy_graphics_buffer(mUpload);
    if (mBuffer) backend::destroy_graphics_buffer(mBuffer);
    mUpload = nullptr;
    mBuffer = nullptr;
    mRecordCount = 0;
}

void CameraSet::clear() {
    clear_records();
    destroy_buffers();
    // The sampler from init is released once and the ref set to zero, so a second clear releases
    // nothing.
    if (mSampler != 0)
        if (AssetDB* db = Singleton<AssetDB>::get()) db->release(mSampler, true);
    mSampler = 0;
    mDevice = nullptr;
}

}  // namespace qel
