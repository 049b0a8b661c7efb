#pragma once
// Whole-file operations with the sharing and durability the product relies on. Every
// error is the OS error text ("{system message} (os error {code})").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The file's size in bytes.
Result<std::uint64_t> file_size(const std::filesystem::path& path);

// Appends bytes in one write, creating the file when missing. The file is opened with
// read, write and delete sharing (Windows), so readers and a rotation elsewhere are never
// blocked by it.
Result<void> append_file_shared(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file, writes all bytes, flushes them to the disk and closes it.
Result<void> write_file_durable(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file, writes all bytes and closes it, opened with read, write
// and delete sharing (Windows), so that a reader elsewhere never blocks it. No flush: for
// files that are written again before every use.
Result<void> write_file_shared(const std::filesystem::path& path, std::string_view bytes);

// Renames from to to, replacing an existing to. On Windows, when the plain rename is
// refused because to is open elsewhere, the file is renamed with POSIX semantics, which
// replaces a target that is still open (with delete sharing).
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and its parents; an existing folder is success.
Result<void> create_dirs(const std::filesystem::path& path);

// Copies the file's bytes from one path to another, replacing an existing target (Windows:
// CopyFileExW, with the source's attributes; a read-only, hidden or system target is
// replaced too). A target that is open elsewhere, or a running program, fails the copy.
Result<void> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file. On Windows, when the plain deletion is refused with access denied (a
// read-only file, or one that is open elsewhere with delete sharing), the file is marked for
// deletion with POSIX semantics, ignoring the read-only attribute.
Result<void> delete_file(const std::filesystem::path& path);

// Removes the folder when it is empty; a folder with anything in it stays (an error).
Result<void> remove_empty_dir(const std::filesystem::path& path);

}  // namespace ombrel::platform
