#include <cstdlib>
#include <stdexcept>

#include "support/minisign_tool.h"

namespace ombrel::test {
namespace {

// A text as one single-quoted shell word.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void run(const std::string& script) {
    if (std::system(("sh -c " + shell_word("set -e; exec >/dev/null 2>&1; " + script)).c_str()) !=
        0)
        throw std::runtime_error("minisign failed: " + script);
}

}  // namespace

MinisignTool::MinisignTool(const Sandbox& sandbox, const std::string& name)
    : dir_((sandbox / name).string()) {
    sandbox.write(name + "/.keep", "");
    run("cd " + shell_word(dir_) + "; minisign -G -W -p key.pub -s key.sec");
    const auto text = sandbox.read(name + "/key.pub");
    if (!text) throw std::runtime_error("minisign made no public key");
    public_key_ = *text;
}

std::string MinisignTool::sign(const std::string& bytes, const std::string& trusted_comment,
                               bool legacy) const {
    const std::string file = dir_ + "/payload";
    const std::string signature = dir_ + "/payload.minisig";
    std::remove(signature.c_str());
    {
        FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) throw std::runtime_error("cannot write the payload");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_word(dir_ + "/key.sec") +
        " -m " + shell_word(file) + " -x " + shell_word(signature) + " -t " +
        shell_word(trusted_comment));
    std::string text;
    FILE* in = std::fopen(signature.c_str(), "rb");
    if (!in) throw std::runtime_error("minisign made no signature");
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
    return text;
}

}  // namespace ombrel::test
