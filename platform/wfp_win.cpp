#include <fwpmu.h>
#include <rpcdce.h>
#include <windows.h>
#include <winsock2.h>

#include <deque>
#include <map>

#include "ombrel/platform/wfp.h"
#include "ombrel/platform/wfp_calls_win.h"
#include "ombrel/platform/wfp_guids_win.h"
#include "win_text.h"

namespace ombrel::platform::wfp {

using win::Calls;

struct Engine::Impl {
    const Calls* calls = nullptr;
    HANDLE handle = nullptr;
    std::vector<UINT64> filter_ids;  // of the filters in force, to replace them
};

void Engine::ImplDeleter::operator()(Impl* impl) const {
    impl->calls->engine_close(impl->handle);
    delete impl;
}

namespace {

constexpr DWORD kInvalidHandle = ERROR_INVALID_HANDLE;

GUID to_native(const Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
    return out;
}

const GUID& layer_key(Layer layer) {
    return layer == Layer::ale_auth_connect_v4 ? win::kLayerAleAuthConnectV4
                                               : win::kLayerAleAuthConnectV6;
}

const GUID& field_key(Field field) {
    switch (field) {
        case Field::ip_local_interface:
            return win::kConditionIpLocalInterface;
        case Field::flags:
            return win::kConditionFlags;
        case Field::ale_app_id:
            return win::kConditionAleAppId;
        case Field::ip_remote_address:
            return win::kConditionIpRemoteAddress;
        case Field::ip_protocol:
            return win::kConditionIpProtocol;
        case Field::ip_remote_port:
            return win::kConditionIpRemotePort;
    }
    return win::kConditionFlags;
}

// The application identifiers of the programs a set names, each made once, released when
// this goes out of scope.
class AppIds {
  public:
    explicit AppIds(const Calls& calls) : calls_(calls) {}
    ~AppIds() {
        for (auto& [path, blob] : blobs_) calls_.free_memory(reinterpret_cast<void**>(&blob));
    }
    AppIds(const AppIds&) = delete;
    AppIds& operator=(const AppIds&) = delete;

    Result<void> resolve(const FilterSet& set) {
        for (const Filter& f : set.filters)
            for (const Condition& c : f.conditions) {
                const auto* app = std::get_if<AppPath>(&c.value);
                if (!app || blobs_.count(app->path)) continue;
                FWP_BYTE_BLOB* blob = nullptr;
                DWORD rc = calls_.get_app_id(to_wide(app->path).c_str(), &blob);
                if (rc != 0) return wfp_check(rc, "app id");
                blobs_[app->path] = blob;
            }
        return {};
    }
    FWP_BYTE_BLOB* blob(const std::string& path) const { return blobs_.at(path); }

  private:
    const Calls& calls_;
    std::map<std::string, FWP_BYTE_BLOB*> blobs_;
};

// Adds every filter of the set inside the open transaction and collects their ids.
Result<void> add_filters(const Calls& calls, HANDLE engine, const FilterSet& set,
                         std::vector<UINT64>& ids) {
    AppIds app_ids(calls);
    if (auto ok = app_ids.resolve(set); !ok) return ok;
    const GUID sublayer = to_native(set.sublayer.key);
    for (const Filter& filter : set.filters) {
        // Values that WFP takes by pointer live here until the call returns.
        std::deque<UINT64> u64;
        std::deque<FWP_V4_ADDR_AND_MASK> v4;
        std::deque<FWP_V6_ADDR_AND_MASK> v6;
        std::vector<FWPM_FILTER_CONDITION0> conditions(filter.conditions.size());
        for (size_t i = 0; i < filter.conditions.size(); ++i) {
            const Condition& c = filter.conditions[i];
            FWPM_FILTER_CONDITION0& out = conditions[i];
            out.fieldKey = field_key(c.field);
            out.matchType = c.match == Match::equal ? FWP_MATCH_EQUAL : FWP_MATCH_FLAGS_ALL_SET;
            FWP_CONDITION_VALUE0& v = out.conditionValue;
            std::visit(
                [&](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::uint8_t>) {
                        v.type = FWP_UINT8;
                        v.uint8 = value;
                    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                        v.type = FWP_UINT16;
                        v.uint16 = value;
                    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                        v.type = FWP_UINT32;
                        v.uint32 = value;
                    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                        v.type = FWP_UINT64;
                        v.uint64 = &u64.emplace_back(value);
                    } else if constexpr (std::is_same_v<T, AppPath>) {
                        v.type = FWP_BYTE_BLOB_TYPE;
                        v.byteBlob = app_ids.blob(value.path);
                    } else if constexpr (std::is_same_v<T, V4AddrMask>) {
                        v.type = FWP_V4_ADDR_MASK;
                        v.v4AddrMask =
                            &v4.emplace_back(FWP_V4_ADDR_AND_MASK{value.addr, value.mask});
                    } else {
                        FWP_V6_ADDR_AND_MASK m{};
                        for (int b = 0; b < 16; ++b) m.addr[b] = value.addr[b];
                        m.prefixLength = value.prefix_length;
                        v.type = FWP_V6_ADDR_MASK;
                        v.v6AddrMask = &v6.emplace_back(m);
                    }
                },
                c.value);
        }
        std::wstring name = to_wide(filter.name);
        FWPM_FILTER0 f{};
        f.displayData.name = name.data();
        f.layerKey = layer_key(filter.layer);
        f.subLayerKey = sublayer;
        f.weight.type = FWP_UINT8;
        f.weight.uint8 = filter.weight;
        f.numFilterConditions = static_cast<UINT32>(conditions.size());
        f.filterCondition = conditions.empty() ? nullptr : conditions.data();
        f.action.type = filter.action == Action::permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        UINT64 id = 0;
        if (auto ok = wfp_check(calls.filter_add(engine, &f, nullptr, &id), filter.name); !ok)
            return ok;
        ids.push_back(id);
    }
    return {};
}

Result<void> add_sublayer(const Calls& calls, HANDLE engine, const Sublayer& sublayer) {
    std::wstring name = to_wide(sublayer.name);
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = to_native(sublayer.key);
    s.displayData.name = name.data();
    s.weight = sublayer.weight;
    return wfp_check(calls.sublayer_add(engine, &s, nullptr), "sublayer");
}

}  // namespace

namespace win {

const Calls& system_calls() {
    static const Calls calls{
        FwpmEngineOpen0,           FwpmEngineClose0,      FwpmTransactionBegin0,
        FwpmTransactionCommit0,    FwpmTransactionAbort0, FwpmSubLayerAdd0,
        FwpmGetAppIdFromFileName0, FwpmFreeMemory0,       FwpmFilterAdd0,
        FwpmFilterDeleteById0,
    };
    return calls;
}

Result<Engine> arm_with(const Calls& calls, const FilterSet& set) {
    FWPM_SESSION0 session{};
    session.flags = kSessionFlagDynamic;
    HANDLE handle = nullptr;
    if (auto ok = wfp_check(
            calls.engine_open(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle), "open WFP");
        !ok)
        return std::move(ok).take_error();
    // Closing the dynamic session abandons the open transaction: nothing added stays.
    auto fail = [&](Result<void> failed) {
        calls.engine_close(handle);
        return std::move(failed).take_error();
    };
    if (auto ok = wfp_check(calls.transaction_begin(handle, 0), "begin"); !ok)
        return fail(std::move(ok));
    if (auto ok = add_sublayer(calls, handle, set.sublayer); !ok) return fail(std::move(ok));
    std::vector<UINT64> ids;
    if (auto ok = add_filters(calls, handle, set, ids); !ok) return fail(std::move(ok));
    if (auto ok = wfp_check(calls.transaction_commit(handle), "commit"); !ok)
        return fail(std::move(ok));
    Engine::ImplPtr impl(new Engine::Impl{&calls, handle, std::move(ids)});
    return Engine(std::move(impl), set);
}

}  // namespace win

Result<Engine> Engine::arm(const FilterSet& set) {
    return win::arm_with(win::system_calls(), set);
}

Result<void> Engine::replace(const FilterSet& set) {
    if (!is_open()) return wfp_check(kInvalidHandle, "begin");
    const Calls& calls = *impl_->calls;
    HANDLE handle = impl_->handle;
    if (auto ok = wfp_check(calls.transaction_begin(handle, 0), "begin"); !ok) return ok;
    // Inside the transaction the new filters go in before the old ones come out; outside it
    // the swap is seen at once, at the commit.
    std::vector<UINT64> ids;
    Result<void> outcome = add_filters(calls, handle, set, ids);
    for (size_t i = 0; outcome && i < impl_->filter_ids.size(); ++i)
        outcome =
            wfp_check(calls.filter_delete_by_id(handle, impl_->filter_ids[i]), "delete filter");
    if (outcome) outcome = wfp_check(calls.transaction_commit(handle), "commit");
    if (!outcome) {
        calls.transaction_abort(handle);
        return outcome;
    }
    set_ = set;
    impl_->filter_ids = std::move(ids);
    return {};
}

}  // namespace ombrel::platform::wfp
