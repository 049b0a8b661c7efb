#include "support/core_dirs.h"

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "ombrel/platform/paths.h"

namespace ombrel::test {
namespace {

// The protobuf wire format, as far as the geo data files need it.
std::string varint(std::uint64_t n) {
    std::string out;
    do {
        auto byte = static_cast<unsigned char>(n & 0x7f);
        n >>= 7;
        out += static_cast<char>(n ? byte | 0x80 : byte);
    } while (n);
    return out;
}

std::string bytes_field(unsigned number, const std::string& data) {
    return varint(number << 3 | 2) + varint(data.size()) + data;
}

std::string varint_field(unsigned number, std::uint64_t value) {
    return varint(number << 3) + varint(value);
}

// GeoIP { country_code = 1; repeated CIDR cidr = 2 }, CIDR { bytes ip = 1; uint32 prefix = 2 }
std::string geoip_entry(const std::string& code,
                        std::initializer_list<std::pair<std::uint32_t, unsigned>> networks) {
    std::string entry = bytes_field(1, code);
    for (auto [address, prefix] : networks) {
        std::string ip{static_cast<char>(address >> 24), static_cast<char>(address >> 16),
                       static_cast<char>(address >> 8), static_cast<char>(address)};
        entry += bytes_field(2, bytes_field(1, ip) + varint_field(2, prefix));
    }
    return bytes_field(1, entry);
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr const char* kLoopbackUser = "6f1c2b1e-3f0a-4d7e-9a55-0c8b3c1e2d4f";

}  // namespace

json::Value loopback_server_config(std::uint16_t port) {
    return {{"inbounds",
             json::Value::array({{{"listen", "127.0.0.1"},
                                  {"port", port},
                                  {"protocol", "vless"},
                                  {"settings",
                                   {{"clients", json::Value::array({{{"id", kLoopbackUser}}})},
                                    {"decryption", "none"}}}}})},
            {"log", {{"loglevel", "warning"}}},
            {"outbounds", json::Value::array({{{"protocol", "freedom"}}})}};
}

json::Value loopback_vless_outbound(std::uint16_t port) {
    return {{"protocol", "vless"},
            {"settings",
             {{"vnext",
               json::Value::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", json::Value::array({{{"encryption", "none"},
                                                                   {"id", kLoopbackUser}}})}}})}}},
            {"streamSettings", {{"network", "tcp"}}},
            {"tag", "server-7"}};
}

void write_test_geo_data(const std::filesystem::path& dir) {
    write_bytes(dir / "geoip.dat",
                geoip_entry("PRIVATE", {{0x0a000000, 8}, {0xac100000, 12}, {0xc0a80000, 16}}) +
                    geoip_entry("RU", {{0xcb007100, 24}}));
    // GeoSite { country_code = 1; repeated Domain domain = 2 }, Domain { type = 1 (2: a
    // domain and its subdomains); value = 2 }
    write_bytes(
        dir / "geosite.dat",
        bytes_field(1, bytes_field(1, "CATEGORY-RU") +
                           bytes_field(2, varint_field(1, 2) + bytes_field(2, "ru-only.test"))));
}

std::filesystem::path fake_core_dir(const Sandbox& sandbox, const json::Value& script,
                                    const std::string& name) {
    auto dir = sandbox / name;
    std::filesystem::create_directories(dir);
    install_program(fakes_dir() / platform::exe_name("fake_core"),
                    dir / platform::exe_name("xray"));
    write_bytes(dir / "fake_core.json", json::to_compact(script));
    return dir;
}

json::Value fake_core_seen(const std::filesystem::path& core_dir) {
    std::ifstream in(core_dir / "fake_core_seen.json", std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    auto value = json::Value::parse(text.str(), nullptr, false);
    return value.is_discarded() ? json::Value() : value;
}

std::filesystem::path shim_core_dir(const Sandbox& sandbox, const std::string& name) {
    auto dir = sandbox / name;
    std::filesystem::create_directories(dir);
    install_program(fakes_dir() / "xray_shim", dir / "xray");
    write_test_geo_data(dir);
    return dir;
}

}  // namespace ombrel::test
