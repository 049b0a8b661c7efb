#pragma once
// Core folders for tests: a folder holding a program named as the proxy core ("xray", or
// "xray.exe" on Windows) that start_core runs, with what that program needs beside it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "ombrel/common/json.h"
#include "support/sandbox.h"

namespace ombrel::test {

// A core folder whose core is the fake core (tests/fakes/fake_core.cpp) following `script`
// (an object; see the fake for its keys), written there as fake_core.json.
std::filesystem::path fake_core_dir(const Sandbox& sandbox, const json::Value& script,
                                    const std::string& name = "core");

// What the fake core of the folder saw once it had read its configuration: the object of
// fake_core_seen.json, or null while there is none.
json::Value fake_core_seen(const std::filesystem::path& core_dir);

// A core folder whose core is Debian's v2ray behind the shim (tests/shim), with the small
// geo data of write_test_geo_data. Host only.
std::filesystem::path shim_core_dir(const Sandbox& sandbox, const std::string& name = "core");

// A VLESS server on loopback at the port that sends everything out directly: the
// configuration of a second core that stands for a provider's server.
json::Value loopback_server_config(std::uint16_t port);
// The outbound, as a subscription delivers it, that leads to that server.
json::Value loopback_vless_outbound(std::uint16_t port);

// geoip.dat and geosite.dat with the sets that the client's configuration names, in the
// core's own format and as small as can be:
//   geoip "private": 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (loopback left out, so that
//   loopback targets of the tests go through the server's outbound); geoip "ru":
//   203.0.113.0/24; geosite "category-ru": the domain "ru-only.test".
void write_test_geo_data(const std::filesystem::path& dir);

// Puts the program at `to` by the cheapest way that lets it run there (a link on Linux, a
// copy on Windows).
void install_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ombrel::test
