// A stand-in for the system's handler of an address: `fake_url_handler FOLDER ADDRESS` adds
// ADDRESS as a line to FOLDER/opened, then waits until FOLDER/release exists (at most 120 s).
// On Windows it is a windowed program that never reads its messages, so it is never ready
// for input while it waits: a shell that waits for that waits for the release.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_args.h"
#include "ombrel/platform/paths.h"

int main(int argc, char** argv) {
    std::vector<std::string> args = utf8_args(argc, argv);
    if (args.size() < 3) return 2;
    std::filesystem::path folder = ombrel::platform::path_from_utf8(args[1]);
    std::ofstream(folder / "opened", std::ios::app) << args[2] << "\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(folder / "release") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
