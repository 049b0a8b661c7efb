// The Linux stand-in of the filtering engine: no packets are filtered; each open engine
// records the set it enforces in a process-wide list, and closing it removes the entry,
// just as closing a dynamic WFP session removes its filters. Like WFP, it refuses a program
// condition whose file does not exist (the application identifier cannot be made).
#include <sys/stat.h>

#include <mutex>

#include "ombrel/platform/wfp.h"
#include "ombrel/platform/wfp_recorder.h"

namespace ombrel::platform::wfp {
namespace {

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, FilterSet>> armed;
};

Registry& registry() {
    static Registry r;
    return r;
}

// ERROR_INVALID_HANDLE and ERROR_FILE_NOT_FOUND, the codes WFP reports for these failures.
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kFileNotFound = 2;

Result<void> check_programs(const FilterSet& set) {
    for (const Filter& f : set.filters)
        for (const Condition& c : f.conditions)
            if (const auto* app = std::get_if<AppPath>(&c.value)) {
                struct stat st;
                if (::stat(app->path.c_str(), &st) != 0) return wfp_check(kFileNotFound, "app id");
            }
    return {};
}

}  // namespace

struct Engine::Impl {
    std::uint64_t id = 0;
};

void Engine::ImplDeleter::operator()(Impl* impl) const {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        std::erase_if(r.armed, [&](const auto& entry) { return entry.first == impl->id; });
    }
    delete impl;
}

Result<Engine> Engine::arm(const FilterSet& set) {
    if (auto ok = check_programs(set); !ok) return std::move(ok).take_error();
    ImplPtr impl(new Impl);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    impl->id = r.next_id++;
    r.armed.emplace_back(impl->id, set);
    return Engine(std::move(impl), set);
}

Result<void> Engine::replace(const FilterSet& set) {
    if (!is_open()) return wfp_check(kInvalidHandle, "begin");
    if (auto ok = check_programs(set); !ok) return ok;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [id, armed] : r.armed)
        if (id == impl_->id) armed = set;
    set_ = set;
    return {};
}

std::vector<FilterSet> recorded_filter_sets() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<FilterSet> out;
    for (const auto& [id, set] : r.armed) out.push_back(set);
    return out;
}

}  // namespace ombrel::platform::wfp
