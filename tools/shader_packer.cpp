// Packs compiled SPIR-V programs into the shader library file.
//
//   shader_packer <pack list> <output file>
//
// The pack list (written by the build from a shader manifest) has one program
// per line: "<index> <stage> <entry point> <debug name> <source> <spv file>".
// The output holds 113 program ids (0 where no program is given) followed by
// one entry per distinct program, little-endian, in the layout the engine's
// shader library reads.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kProgramCount = 113;
constexpr uint32_t kSpirvMagic = 0x07230203u;
// The engine parses the whole library inside a 4 MiB scratch block.
constexpr uint64_t kMaxLibraryBytes = 0x400000;

struct Program {
    uint32_t index = 0;
    std::string stage;
    std::string entry;
    std::string name;
    std::string source;
    std::vector<uint8_t> code;
    uint64_t id = 0;
};

const char* stage_names[] = {"comp", "vert", "frag", "rgen", "rmiss", "rchit", "rahit"};

uint32_t stage_value(const std::string& stage) {
    for (uint32_t i = 0; i < sizeof(stage_names) / sizeof(stage_names[0]); ++i)
        if (stage == stage_names[i]) return i;
    return UINT32_MAX;
}

uint64_t fnv1a64(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void put_bytes(std::vector<uint8_t>& out, const void* data, size_t size) {
    put_u32(out, uint32_t(size));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

bool fail(const std::string& message) {
    std::fprintf(stderr, "shader_packer: %s\n", message.c_str());
    return false;
}

bool read_programs(const char* list_path, std::vector<Program>& programs) {
    std::ifstream list(list_path);
    if (!list) return fail(std::string("cannot read ") + list_path);
    std::vector<bool> used(kProgramCount, false);
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        Program p;
        std::string spv_path;
        if (!(fields >> p.index >> p.stage >> p.entry >> p.name >> p.source >> spv_path))
            return fail("malformed pack line '" + line + "'");
        if (p.index >= kProgramCount)
            return fail("program index " + std::to_string(p.index) + " is outside 0.." +
                        std::to_string(kProgramCount - 1));
        if (used[p.index]) return fail("program index " + std::to_string(p.index) + " is listed twice");
        used[p.index] = true;
        if (stage_value(p.stage) == UINT32_MAX) return fail("unknown stage '" + p.stage + "'");

        std::ifstream spv(spv_path, std::ios::binary);
        if (!spv) return fail("cannot read " + spv_path);
        p.code.assign(std::istreambuf_iterator<char>(spv), std::istreambuf_iterator<char>());
        uint32_t magic = 0;
        if (p.code.size() >= 4)
            magic = uint32_t(p.code[0]) | uint32_t(p.code[1]) << 8 | uint32_t(p.code[2]) << 16 |
                    uint32_t(p.code[3]) << 24;
        if (p.code.size() % 4 != 0 || magic != kSpirvMagic) return fail(spv_path + " is not a SPIR-V module");

        // The id names the program by where it comes from; it never changes
        // between builds, and 0 stays reserved for "no program".
        p.id = fnv1a64(p.source + "|" + p.entry + "|" + p.stage);
        if (p.id == 0) p.id = 1;
        programs.push_back(std::move(p));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: shader_packer <pack list> <output file>\n");
        return 2;
    }
    std::vector<Program> programs;
    if (!read_programs(argv[1], programs)) return 1;

    std::vector<uint64_t> ids(kProgramCount, 0);
    for (const Program& p : programs) ids[p.index] = p.id;

    // A program listed at several slots is stored once.
    std::vector<const Program*> entries;
    for (const Program& p : programs) {
        bool seen = false;
        for (const Program* e : entries) seen = seen || e->id == p.id;
        if (!seen) entries.push_back(&p);
    }

    std::vector<uint8_t> out;
    put_u32(out, kProgramCount);
    for (uint64_t id : ids) put_u64(out, id);
    put_u32(out, uint32_t(entries.size()));
    for (const Program* e : entries) {
        const Program& p = *e;
        put_u64(out, p.id);
        put_u32(out, stage_value(p.stage));
        put_bytes(out, p.entry.data(), p.entry.size());
        put_bytes(out, p.code.data(), p.code.size());
        put_bytes(out, p.name.data(), p.name.size());
    }
    if (out.size() >= kMaxLibraryBytes) {
        fail("the library is " + std::to_string(out.size()) + " bytes; the engine reads at most " +
             std::to_string(kMaxLibraryBytes - 1));
        return 1;
    }

    std::filesystem::path output(argv[2]);
    std::error_code ec;
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), ec);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (!file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size())))
        return fail("cannot write " + output.string()) ? 0 : 1;
    return 0;
}
