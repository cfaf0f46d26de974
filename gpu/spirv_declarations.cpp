/*
 * Reads a SPIR-V module word by word: each instruction's first word holds its word count in the
 * upper 16 bits and its opcode in the lower 16. A zero count or one running past the end stops the
 * walk and leaves valid false. LocalSizeId gives ids instead of sizes, so a second walk,
 * constant_value, resolves each to the literal of its OpConstant or OpSpecConstant.
 */
#include "gpu/spirv_declarations.h"

#include <cstring>

namespace qel {

namespace {

constexpr uint32_t kMagic = 0x07230203u;
constexpr uint32_t kHeaderWords = 5;
constexpr uint16_t kOpEntryPoint = 15;
constexpr uint16_t kOpExecutionMode = 16;
constexpr uint16_t kOpCapability = 17;
constexpr uint16_t kOpConstant = 43;
constexpr uint16_t kOpSpecConstant = 50;
constexpr uint16_t kOpExecutionModeId = 331;
constexpr uint32_t kModeLocalSize = 17;
constexpr uint32_t kModeLocalSizeId = 38;

uint32_t word(const uint8_t* code, size_t i) {
    uint32_t w;
    std::memcpy(&w, code + 4 * i, 4);
    return w;
}

// The value of a 32-bit constant (or the default of a specialisation
// constant) with result id `id`; 0 when there is none.
uint32_t constant_value(const uint8_t* code, size_t words, uint32_t id) {
    for (size_t at = kHeaderWords; at < words;) {
        const uint32_t head = word(code, at);
        const uint32_t count = head >> 16;
        const uint16_t op = uint16_t(head & 0xFFFFu);
        // A zero count would never advance and a count past the end would read outside the module,
        // so both end the search with 0.
        if (count == 0 || at + count > words) return 0;
        // Four words are opcode, result type, result id and one 32-bit literal; wider constants
        // never match.
        if ((op == kOpConstant || op == kOpSpecConstant) && count == 4 && word(code, at + 2) == id)
            return word(code, at + 3);
        at += count;
    }
    return 0;
}

}  // namespace

SpirvDeclarations read_spirv_declarations(const uint8_t* code, size_t bytes) {
    SpirvDeclarations out;
    // A module needs whole words, the five header words and the magic number first.
    if (!code || bytes % 4 != 0 || bytes < 4 * kHeaderWords || word(code, 0) != kMagic) return out;
    const size_t words = bytes / 4;
    uint32_t sizeIds[3] = {};
    bool byId = false;
    for (size_t at = kHeaderWords; at < words;) {
        const uint32_t head = word(code, at);
        const uint32_t count = head >> 16;
        const uint16_t op = uint16_t(head & 0xFFFFu);
        // On a broken instruction valid stays false, though fields read so far are kept.
        if (count == 0 || at + count > words) return out;
        if (op == kOpCapability && count == 2) {
            if (out.capabilityCount < SpirvDeclarations::kMaxCapabilities)
                out.capabilities[out.capabilityCount++] = word(code, at + 1);
        } else if (op == kOpEntryPoint && count >= 3 && out.executionModel == 0xFFFFFFFFu) {
            out.executionModel = word(code, at + 1);
        } else if ((op == kOpExecutionMode || op == kOpExecutionModeId) && count == 6) {
            const uint32_t mode = word(code, at + 2);
            if (op == kOpExecutionMode && mode == kModeLocalSize) {
                for (uint32_t i = 0; i < 3; ++i) out.workGroupSize[i] = word(code, at + 3 + i);
            } else if (op == kOpExecutionModeId && mode == kModeLocalSizeId) {
                for (uint32_t i = 0; i < 3; ++i) sizeIds[i] = word(code, at + 3 + i);
                byId = true;
            }
        }
        at += count;
    }
    // The ids are resolved only after the walk, since the constants they name may come after the
    // execution mode.
    if (byId)
        for (uint32_t i = 0; i < 3; ++i) out.workGroupSize[i] = constant_value(code, words, sizeIds[i]);
    out.valid = true;
    return out;
}

}  // namespace qel
