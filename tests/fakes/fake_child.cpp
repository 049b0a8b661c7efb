// A small child for the process and pipe tests. The first argument picks what it does:
//   exit N            exits with code N
//   echo              copies standard input to standard output until the end
//   env NAME          writes the variable's value (or "<unset>") to standard output
//   cwd               writes the working folder to standard output
//   args ...          writes every further argument on a line of its own
//   out TEXT / err TEXT  writes TEXT to standard output / standard error, then exits 0
//   sleep             waits until it is killed (at most 120 s)
//   spawn-sleeper FILE  starts "fake_child sleep" as its own child, writes that child's
//                     process id to FILE and exits without ending it
//   listen PORT       listens at 127.0.0.1:PORT sharing the port with whoever listens there
//                     with the same option, then waits as "sleep" does
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fake_args.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "share_port.h"

using namespace ombrel;

int main(int argc, char** argv) {
    binary_stdio();
    std::vector<std::string> args = utf8_args(argc, argv);
    std::string mode = args.size() > 1 ? args[1] : "";
    std::string arg = args.size() > 2 ? args[2] : "";
    if (mode == "exit") return std::atoi(arg.c_str());
    if (mode == "echo") {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (mode == "env") {
        const char* v = std::getenv(arg.c_str());
        std::cout << (v ? v : "<unset>");
        return 0;
    }
    if (mode == "cwd") {
        std::cout << platform::path_to_utf8(std::filesystem::current_path());
        return 0;
    }
    if (mode == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) std::cout << args[i] << "\n";
        return 0;
    }
    if (mode == "out" || mode == "err") {
        (mode == "out" ? std::cout : std::cerr) << arg << std::flush;
        return 0;
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    if (mode == "spawn-sleeper") {
        platform::ProcessOptions options;
        options.program = platform::program_dir() / platform::exe_name("fake_child");
        options.args = {"sleep"};
        auto child = platform::Process::spawn(options);
        if (!child) {
            std::cerr << child.error();
            return 2;
        }
        std::ofstream(arg) << child->pid();
        return 0;
    }
    if (mode == "listen") {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4());
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        boost::system::error_code ec;
        ombrel::test::share_port(acceptor, ec);
        acceptor.bind(
            {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(arg))});
        acceptor.listen();
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    std::cerr << "unknown mode\n";
    return 3;
}
