#include <utility>

#include "ombrel/platform/tcp.h"

namespace ombrel::platform {

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : socket_(other.socket_), open_(std::exchange(other.open_, false)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

LoopbackListener::~LoopbackListener() {
    close();
}

}  // namespace ombrel::platform
