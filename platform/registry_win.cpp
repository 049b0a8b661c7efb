#include <windows.h>

#include <vector>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/registry.h"
#include "win_text.h"

namespace ombrel::platform {

struct RegKey::Impl {
    HKEY key = nullptr;
    ~Impl() {
        if (key) RegCloseKey(key);
    }
};

namespace {

HKEY root_key(RegRoot root) {
    return root == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Registry calls return their error code instead of setting the thread's last error.
Error reg_error(LSTATUS status) {
    return make_error(os_error_text(static_cast<int>(status)));
}

// The 64-bit view, so that a 32-bit build would read the same machine values.
constexpr REGSAM kView = KEY_WOW64_64KEY;

}  // namespace

void RegKey::ImplDelete::operator()(Impl* impl) const {
    delete impl;
}

Result<RegKey> RegKey::open(RegRoot root, std::string_view path, bool writable) {
    HKEY key = nullptr;
    REGSAM access = KEY_READ | kView | (writable ? KEY_WRITE : 0);
    LSTATUS st = RegOpenKeyExW(root_key(root), to_wide(path).c_str(), 0, access, &key);
    if (st != ERROR_SUCCESS) return reg_error(st);
    return RegKey(new Impl{key});
}

Result<RegKey> RegKey::create(RegRoot root, std::string_view path) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(root_key(root), to_wide(path).c_str(), 0, nullptr, 0,
                                 KEY_READ | KEY_WRITE | kView, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return reg_error(st);
    return RegKey(new Impl{key});
}

Result<void> RegKey::remove_tree(RegRoot root, std::string_view path) {
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(root_key(root), to_wide(path).c_str(), 0,
                               KEY_READ | KEY_WRITE | DELETE | kView, &key);
    if (st != ERROR_SUCCESS) return reg_error(st);
    st = RegDeleteTreeW(key, nullptr);  // the subkeys and values
    RegCloseKey(key);
    if (st == ERROR_SUCCESS) st = RegDeleteKeyExW(root_key(root), to_wide(path).c_str(), kView, 0);
    if (st != ERROR_SUCCESS) return reg_error(st);
    return {};
}

Result<std::optional<RegValue>> RegKey::get(std::string_view name) const {
    std::wstring wname = to_wide(name);
    std::vector<BYTE> buf(256);
    for (;;) {
        DWORD type = 0, size = static_cast<DWORD>(buf.size());
        LSTATUS st = RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, buf.data(), &size);
        if (st == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
        if (st == ERROR_MORE_DATA) {
            buf.resize(size > buf.size() ? size : buf.size() * 2);  // it may grow meanwhile
            continue;
        }
        if (st != ERROR_SUCCESS) return reg_error(st);
        return std::optional<RegValue>(RegValue{
            static_cast<RegType>(type), std::string(reinterpret_cast<char*>(buf.data()), size)});
    }
}

Result<void> RegKey::set(std::string_view name, const RegValue& value) {
    LSTATUS st = RegSetValueExW(
        impl_->key, to_wide(name).c_str(), 0, static_cast<DWORD>(value.type),
        reinterpret_cast<const BYTE*>(value.data.data()), static_cast<DWORD>(value.data.size()));
    if (st != ERROR_SUCCESS) return reg_error(st);
    return {};
}

Result<void> RegKey::remove(std::string_view name) {
    LSTATUS st = RegDeleteValueW(impl_->key, to_wide(name).c_str());
    if (st != ERROR_SUCCESS) return reg_error(st);
    return {};
}

}  // namespace ombrel::platform
