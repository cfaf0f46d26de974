// Decodes one image file as the texture step would and writes what came out:
//   qel_image_dump <png|jpg|bmp|tga|hdr> <input> <output>
// The output is width, height and format (three little-endian 32-bit values)
// followed by the texture's bytes. On failure it prints the failure reason and
// exits with 1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/memory_globals.h"
#include "processing/image_decoder.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qel_image_dump <png|jpg|bmp|tga|hdr> <input> <output>\n");
        return 2;
    }
    const struct {
        const char* name;
        qel::EAssetFileType type;
    } types[] = {{"png", qel::EAssetFileType::Png}, {"jpg", qel::EAssetFileType::Jpg},
                 {"bmp", qel::EAssetFileType::Bmp}, {"tga", qel::EAssetFileType::Tga},
                 {"hdr", qel::EAssetFileType::Hdr}};
    qel::EAssetFileType type = qel::EAssetFileType::Png;
    bool known = false;
    for (const auto& t : types) {
        if (std::strcmp(argv[1], t.name) == 0) {
            type = t.type;
            known = true;
        }
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!known || !in) {
        std::fprintf(stderr, "unknown type or unreadable input\n");
        return 2;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
    qel::memory_globals::register_thread();
    int status = 0;
    {
        qel::Allocator* allocator = qel::memory_globals::system_allocator();
        qel::TextureAsset texture(allocator);
        if (qel::decode_image_from_memory(type, bytes.data(), uint32_t(bytes.size()), false, &texture, allocator) !=
            qel::EAssetResult::Success) {
            std::fprintf(stderr, "%s\n", qel::image_failure_reason());
            status = 1;
        } else {
            const uint32_t header[3] = {texture.width, texture.height, uint32_t(texture.format)};
            FILE* out = std::fopen(argv[3], "wb");
            if (!out || std::fwrite(header, 4, 3, out) != 3 ||
                std::fwrite(texture.bytes.data(), 1, texture.bytes.size(), out) != texture.bytes.size())
                status = 2;
            if (out) std::fclose(out);
        }
    }
    qel::memory_globals::unregister_thread();
    qel::memory_globals::shutdown();
    return status;
}
