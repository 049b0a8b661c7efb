#pragma once
// Start with Windows: the per-user Run value named after the product, which starts this
// program with its arguments. The value holds the program's path in double quotes, so that
// a path with blanks can never be read as another program followed by arguments.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::shell {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class Autostart {
  public:
    // `name`: the value's name ("Ombrel"); `args`: what the start passes ("--minimized").
    Autostart(std::string name, std::filesystem::path program, std::vector<std::string> args);

    // The value's name.
    const std::string& name() const { return name_; }
    // "\"{program}\" {args}", the text of the value.
    std::string command_line() const;

    // Writes the value (creating the key where missing).
    Result<void> enable() const;
    // Removes the value; a value that is not there is no error.
    Result<void> disable() const;
    // Whether the value exists.
    Result<bool> is_enabled() const;

  private:
    std::string name_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

}  // namespace ombrel::shell
