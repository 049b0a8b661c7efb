/*
 * Reads, writes and removes one string value under the current user's Run key through the platform
 * registry wrapper; the value's text comes from command_line. enable creates the key when it is
 * missing, while disable and is_enabled take a missing key as nothing to do or not enabled, and
 * pass back only a failed read of the value as an error.
 */
#include "shell/autostart.h"

#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "ombrel/platform/registry.h"

namespace ombrel::shell {

using platform::RegKey;
using platform::RegRoot;

Autostart::Autostart(std::string name, std::filesystem::path program, std::vector<std::string> args)
    : name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

std::string Autostart::command_line() const {
    // Only the program path is wrapped in literal quotes; each argument is quoted by
    // quote_command_line_arg, so args {"--minimized"} gives the quoted path, a blank, then that
    // argument.
    std::string line = "\"" + platform::simplify_path(program_) + "\"";
    for (const auto& arg : args_) line += " " + platform::quote_command_line_arg(arg);
    return line;
}

Result<void> Autostart::enable() const {
    auto key = RegKey::create(RegRoot::CurrentUser, kRunKey);
    if (!key) return std::move(key).take_error();
    return key->set(name_, platform::reg_string(command_line()));
}

Result<void> Autostart::disable() const {
    auto key = RegKey::open(RegRoot::CurrentUser, kRunKey, true);
    if (!key) return {};  // no Run key: nothing starts
    auto value = key->get(name_);
    if (!value) return std::move(value).take_error();
    // The read succeeded but found no value: removal is skipped and disable succeeds.
    if (!*value) return {};
    return key->remove(name_);
}

Result<bool> Autostart::is_enabled() const {
    auto key = RegKey::open(RegRoot::CurrentUser, kRunKey);
    // Any failure to open the key reads as not enabled, not as an error.
    if (!key) return false;
    auto value = key->get(name_);
    if (!value) return std::move(value).take_error();
    return value->has_value();
}

}  // namespace ombrel::shell
