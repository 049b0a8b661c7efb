/*
 * Runs a function to its end on a new POSIX thread with a stack size the caller chooses, and
 * blocks the caller until the function returns.
 */
#include "ombrel/platform/thread.h"

#include <pthread.h>

#include "ombrel/platform/os_error.h"

namespace ombrel::platform {
namespace {

void* run_function(void* fn) {
    (*static_cast<const std::function<void()>*>(fn))();
    return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(os_error_text(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_function, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return make_error(os_error_text(rc));
    // The join comes before the return so that fn, reached by the thread only through its address,
    // stays alive for the whole run.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace ombrel::platform
