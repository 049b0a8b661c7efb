#pragma once
// The Windows registry: the per-user hive (read and write) and the per-machine hive
// (64-bit view on Windows). Keys and value names are UTF-8 and, as in the registry,
// compared without regard to letter case. Every error is the OS error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

enum class RegRoot { CurrentUser, LocalMachine };

// Value types, numbered as the registry numbers them; other numbers may occur.
enum class RegType : std::uint32_t {
    None = 0,
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD, little-endian
    DwordBigEndian = 5,
    MultiString = 7,  // REG_MULTI_SZ
    Qword = 11,       // REG_QWORD, little-endian
};

// A value as stored: its type and its bytes (texts in UTF-16LE, numbers little-endian
// except DwordBigEndian), so that odd sizes and types stay visible to the caller.
struct RegValue {
    RegType type = RegType::None;
    std::string data;
    bool operator==(const RegValue&) const = default;
};

// Values as the registry stores them. Texts get one terminating NUL.
RegValue reg_string(std::string_view utf8);
RegValue reg_expand_string(std::string_view utf8);
RegValue reg_dword(std::uint32_t value);
RegValue reg_qword(std::uint64_t value);
RegValue reg_binary(std::string_view bytes);

// The text of a String, ExpandString or MultiString value: UTF-16 decoded (an unpaired
// surrogate becomes U+FFFD), trailing NULs dropped, nothing expanded. nullopt for other
// types.
std::optional<std::string> reg_text(const RegValue& value);
// The number of a 4-byte Dword or DwordBigEndian value; nullopt for other types or sizes.
std::optional<std::uint32_t> reg_number32(const RegValue& value);
// The number of an 8-byte Qword value; nullopt for other types or sizes.
std::optional<std::uint64_t> reg_number64(const RegValue& value);

// An open key; closed when destroyed.
class RegKey {
  public:
    // Opens an existing key; it is never created. Writable keys can also set and delete
    // values.
    static Result<RegKey> open(RegRoot root, std::string_view path, bool writable = false);
    // Opens a key for reading and writing, creating it and its missing parents.
    static Result<RegKey> create(RegRoot root, std::string_view path);
    // Deletes a key with all its subkeys and values.
    static Result<void> remove_tree(RegRoot root, std::string_view path);

    RegKey(RegKey&&) noexcept = default;
    RegKey& operator=(RegKey&&) noexcept = default;

    // The value, or nullopt when the key has no value of that name.
    Result<std::optional<RegValue>> get(std::string_view name) const;
    // Shorthands that count a missing value, another type or any error as absent.
    std::optional<std::string> get_text(std::string_view name) const;
    std::optional<std::uint32_t> get_number32(std::string_view name) const;

    Result<void> set(std::string_view name, const RegValue& value);
    // Deletes a value; a missing value is an error, as in the registry.
    Result<void> remove(std::string_view name);

    struct Impl;  // per platform
    struct ImplDelete {
        void operator()(Impl* impl) const;  // per platform
    };

  private:
    explicit RegKey(Impl* impl) : impl_(impl) {}
    std::unique_ptr<Impl, ImplDelete> impl_;
};

}  // namespace ombrel::platform
