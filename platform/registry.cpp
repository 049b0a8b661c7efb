#include "ombrel/platform/registry.h"

#include <vector>

#include "ombrel/common/text.h"

namespace ombrel::platform {
namespace {

void put_utf16le(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// UTF-8 to UTF-16LE; an ill-formed byte becomes U+FFFD, so any input gives a valid value.
std::string utf8_to_utf16le(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2 + 2);
    for (std::size_t i = 0; i < s.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = byte(i);
        std::size_t len = 0;
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are ill-formed too.
        static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            put_utf16le(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            put_utf16le(out, 0xD800 + ((cp - 0x10000) >> 10));
            put_utf16le(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put_utf16le(out, cp);
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
        }
    }
    return out;
}

RegValue text_value(RegType type, std::string_view utf8) {
    RegValue v{type, utf8_to_utf16le(utf8)};
    v.data.append(2, '\0');
    return v;
}

std::string little_endian(std::uint64_t n, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out;
}

std::uint64_t read_little_endian(std::string_view data) {
    std::uint64_t n = 0;
    for (std::size_t i = data.size(); i-- > 0;) n = (n << 8) | static_cast<unsigned char>(data[i]);
    return n;
}

}  // namespace

RegValue reg_string(std::string_view utf8) {
    return text_value(RegType::String, utf8);
}
RegValue reg_expand_string(std::string_view utf8) {
    return text_value(RegType::ExpandString, utf8);
}
RegValue reg_dword(std::uint32_t value) {
    return {RegType::Dword, little_endian(value, 4)};
}
RegValue reg_qword(std::uint64_t value) {
    return {RegType::Qword, little_endian(value, 8)};
}
RegValue reg_binary(std::string_view bytes) {
    return {RegType::Binary, std::string(bytes)};
}

std::optional<std::string> reg_text(const RegValue& value) {
    if (value.type != RegType::String && value.type != RegType::ExpandString &&
        value.type != RegType::MultiString)
        return std::nullopt;
    std::vector<std::uint16_t> units(value.data.size() / 2);  // an odd last byte is dropped
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<std::uint16_t>(read_little_endian(value.data.substr(2 * i, 2)));
    while (!units.empty() && units.back() == 0) units.pop_back();
    return utf16_to_utf8(units);
}

std::optional<std::uint32_t> reg_number32(const RegValue& value) {
    if (value.data.size() != 4) return std::nullopt;
    auto n = static_cast<std::uint32_t>(read_little_endian(value.data));
    if (value.type == RegType::Dword) return n;
    if (value.type == RegType::DwordBigEndian)
        return (n >> 24) | ((n >> 8) & 0xFF00) | ((n << 8) & 0xFF0000) | (n << 24);
    return std::nullopt;
}

std::optional<std::uint64_t> reg_number64(const RegValue& value) {
    if (value.type != RegType::Qword || value.data.size() != 8) return std::nullopt;
    return read_little_endian(value.data);
}

std::optional<std::string> RegKey::get_text(std::string_view name) const {
    auto v = get(name);
    if (!v.ok() || !*v) return std::nullopt;
    return reg_text(**v);
}

std::optional<std::uint32_t> RegKey::get_number32(std::string_view name) const {
    auto v = get(name);
    if (!v.ok() || !*v) return std::nullopt;
    return reg_number32(**v);
}

}  // namespace ombrel::platform
