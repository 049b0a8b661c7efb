#pragma once
// The frames of the Discord desktop client's local IPC. On the wire a frame is an 8-byte
// header (opcode, then payload length, both unsigned 32-bit little-endian) followed by the
// payload, one JSON text; frames follow one another with nothing between them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::discord {

inline constexpr std::uint32_t kOpHandshake = 0;
inline constexpr std::uint32_t kOpFrame = 1;
inline constexpr std::uint32_t kOpClose = 2;
inline constexpr std::uint32_t kOpPing = 3;
inline constexpr std::uint32_t kOpPong = 4;

inline constexpr std::size_t kIpcHeaderSize = 8;
// The largest payload accepted from the peer, so one frame never makes us allocate more.
// What we send has no limit of its own.
inline constexpr std::uint32_t kMaxIpcPayload = 1048576;
// Received payloads may nest arrays and objects this deep; deeper ones read as null.
inline constexpr std::size_t kMaxIpcPayloadDepth = 127;

// One frame in memory: the opcode and the payload's value (the length lives only on the wire).
struct IpcFrame {
    std::uint32_t opcode = 0;
    json::Value value;
};

// The whole frame as one buffer of exactly 8 + N bytes: header, then the payload written as
// compact JSON with sorted keys. Fails with "invalid data" only for a payload whose length
// does not fit the header's 32 bits.
Result<std::string> encode_ipc_frame(std::uint32_t opcode, const json::Value& payload);

struct IpcHeader {
    std::uint32_t opcode = 0;
    std::uint32_t length = 0;
};

IpcHeader decode_ipc_header(const std::array<char, kIpcHeaderSize>& bytes);

// A received payload's value: one JSON value with only white space around it, nested at
// most kMaxIpcPayloadDepth levels; anything else (empty, not UTF-8, trailing text) is null.
json::Value parse_ipc_payload(std::string_view bytes);

}  // namespace ombrel::discord
