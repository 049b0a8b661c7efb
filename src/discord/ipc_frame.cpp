#include "discord/ipc_frame.h"

#include <limits>

namespace ombrel::discord {
namespace {

void append_u32_le(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t read_u32_le(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

Result<std::string> encode_ipc_frame(std::uint32_t opcode, const json::Value& payload) {
    const std::string text = json::to_compact(payload);
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return make_error("invalid data");
    std::string frame;
    // Reserved at its final size: the frame is assembled without reallocation and goes to the
    // pipe as one buffer.
    frame.reserve(kIpcHeaderSize + text.size());
    append_u32_le(frame, opcode);
    append_u32_le(frame, static_cast<std::uint32_t>(text.size()));
    frame.append(text);
    return frame;
}

IpcHeader decode_ipc_header(const std::array<char, kIpcHeaderSize>& bytes) {
    return IpcHeader{read_u32_le(bytes.data()), read_u32_le(bytes.data() + 4)};
}

json::Value parse_ipc_payload(std::string_view bytes) {
    auto parsed = json::parse(bytes, json::ReadOptions{kMaxIpcPayloadDepth});
    if (!parsed) return nullptr;
    return std::move(parsed).value();
}

}  // namespace ombrel::discord
