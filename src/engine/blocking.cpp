#include "engine/blocking.h"

namespace ombrel::engine {

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: a job may still run while the process exits.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

}  // namespace ombrel::engine
