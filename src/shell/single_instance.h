#pragma once
// One running client per user session. The first start holds the instance lock and listens
// on the instance pipe; a later start hands its command line and working folder to the first
// one and ends. The message is one JSON line {"args": [...], "cwd": "..."} of at most 64 KiB.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "ombrel/common/result.h"

namespace ombrel::shell {

using SecondStartHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
  public:
    // For the first start: the running guard, which calls the handler (on the executor's
    // threads) for every later start. For a later start: nullptr, after the first start was
    // told (or could not be reached within a few seconds); the caller then ends.
    static Result<std::unique_ptr<SingleInstance>> start(const boost::asio::any_io_executor& io,
                                                        std::string_view identifier,
                                                        std::vector<std::string> args,
                                                        std::string cwd,
                                                        SecondStartHandler on_second_start);
    virtual ~SingleInstance() = default;
};

}  // namespace ombrel::shell
