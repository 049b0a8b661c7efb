// Linux has no registry: this stand-in keeps each hive in one JSON file, in the folder
// named by OMBREL_REGISTRY_DIR or else under the data home, with the registry's value
// types and bytes, case-insensitive names, and keys that must exist before they open.
// Calls are serialised within the process; other processes are not coordinated.

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "ombrel/common/ascii.h"
#include "ombrel/platform/files.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"

namespace ombrel::platform {

struct RegKey::Impl {
    RegRoot root;
    std::string path;  // in ASCII lower case: the registry ignores letter case in names
    bool writable;
};

namespace {

using Json = nlohmann::json;

std::mutex g_store_mutex;

Result<std::filesystem::path> store_file(RegRoot root) {
    std::filesystem::path dir;
    if (const char* env = std::getenv("OMBREL_REGISTRY_DIR"); env && *env) {
        dir = path_from_utf8(env);
    } else {
        auto base = roaming_data_dir("ombrel-registry");
        if (!base) return std::move(base).take_error();
        dir = *base;
    }
    return dir / (root == RegRoot::CurrentUser ? "HKCU.json" : "HKLM.json");
}

// The hive: {"key path": {"value name": {"type": n, "data": [bytes]}}}; a missing file is
// an empty hive.
Result<Json> load(RegRoot root) {
    auto file = store_file(root);
    if (!file) return std::move(file).take_error();
    auto text = read_file(*file);
    if (!text) {
        if (!std::filesystem::exists(*file)) return Json::object();
        return std::move(text).take_error();
    }
    Json hive = Json::parse(*text, nullptr, false);
    if (!hive.is_object()) return make_error("registry store is damaged: " + path_to_utf8(*file));
    return hive;
}

Result<void> save(RegRoot root, const Json& hive) {
    auto file = store_file(root);
    if (!file) return std::move(file).take_error();
    if (auto made = create_dirs(file->parent_path()); !made) return made;
    auto tmp = *file;
    tmp += ".tmp";
    if (auto written = write_file_durable(tmp, hive.dump(1)); !written) return written;
    return rename_replace(tmp, *file);
}

// Runs fn on the key's values inside the loaded hive, saving the hive when fn changed it.
template <class Fn>
auto with_key(const RegKey::Impl& key, bool write, Fn fn) -> decltype(fn(std::declval<Json&>())) {
    std::lock_guard lock(g_store_mutex);
    auto hive = load(key.root);
    if (!hive) return std::move(hive).take_error();
    auto it = hive->find(key.path);
    if (it == hive->end()) return error_from_os(ENOENT);  // deleted since it was opened
    if (!it->is_object()) return make_error("registry store is damaged");
    auto result = [&]() -> decltype(fn(*it)) {
        try {
            return fn(*it);
        } catch (const Json::exception&) {  // a value of the wrong shape in a damaged file
            return make_error("registry store is damaged");
        }
    }();
    if (write && result.ok()) {
        if (auto saved = save(key.root, *hive); !saved) return std::move(saved).take_error();
    }
    return result;
}

}  // namespace

void RegKey::ImplDelete::operator()(Impl* impl) const {
    delete impl;
}

Result<RegKey> RegKey::open(RegRoot root, std::string_view path, bool writable) {
    std::lock_guard lock(g_store_mutex);
    auto hive = load(root);
    if (!hive) return std::move(hive).take_error();
    if (!hive->contains(ascii_lower(path))) return error_from_os(ENOENT);
    return RegKey(new Impl{root, ascii_lower(path), writable});
}

Result<RegKey> RegKey::create(RegRoot root, std::string_view path) {
    std::lock_guard lock(g_store_mutex);
    auto hive = load(root);
    if (!hive) return std::move(hive).take_error();
    std::string key = ascii_lower(path);
    // The parents exist too, as they would in the registry.
    bool changed = false;
    for (std::size_t pos = 0; pos != std::string::npos;) {
        pos = key.find('\\', pos + 1);
        std::string part = key.substr(0, pos);
        if (!hive->contains(part)) {
            (*hive)[part] = Json::object();
            changed = true;
        }
    }
    if (changed) {
        if (auto saved = save(root, *hive); !saved) return std::move(saved).take_error();
    }
    return RegKey(new Impl{root, key, true});
}

Result<void> RegKey::remove_tree(RegRoot root, std::string_view path) {
    std::lock_guard lock(g_store_mutex);
    auto hive = load(root);
    if (!hive) return std::move(hive).take_error();
    std::string key = ascii_lower(path);
    if (!hive->contains(key)) return error_from_os(ENOENT);
    for (auto it = hive->begin(); it != hive->end();) {
        if (it.key() == key || it.key().starts_with(key + "\\"))
            it = hive->erase(it);
        else
            ++it;
    }
    return save(root, *hive);
}

Result<std::optional<RegValue>> RegKey::get(std::string_view name) const {
    return with_key(*impl_, false, [&](Json& values) -> Result<std::optional<RegValue>> {
        auto it = values.find(ascii_lower(name));
        if (it == values.end()) return std::optional<RegValue>();
        RegValue value{static_cast<RegType>(it->value("type", 0u)), {}};
        for (const auto& byte : it->value("data", Json::array())) {
            if (!byte.is_number_unsigned() || byte.get<unsigned>() > 0xFF)
                return make_error("registry store is damaged");
            value.data += static_cast<char>(byte.get<unsigned>());
        }
        return std::optional<RegValue>(std::move(value));
    });
}

Result<void> RegKey::set(std::string_view name, const RegValue& value) {
    if (!impl_->writable) return error_from_os(EACCES);
    return with_key(*impl_, true, [&](Json& values) -> Result<void> {
        values[ascii_lower(name)] = {
            {"type", static_cast<std::uint32_t>(value.type)},
            {"data", std::vector<std::uint8_t>(value.data.begin(), value.data.end())}};
        return {};
    });
}

Result<void> RegKey::remove(std::string_view name) {
    if (!impl_->writable) return error_from_os(EACCES);
    return with_key(*impl_, true, [&](Json& values) -> Result<void> {
        if (values.erase(ascii_lower(name)) == 0) return error_from_os(ENOENT);
        return {};
    });
}

}  // namespace ombrel::platform
