// The Windows filtering engine against a recording fake of the WFP calls: what it passes to
// each call, in which order, and that every failure leaves nothing of a new set in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kill_switch_filters.h"
#include "ombrel/platform/wfp_calls_win.h"
#include "ombrel/platform/wfp_guids_win.h"
#include "support/filter_set_text.h"
#include "support/sandbox.h"

namespace ombrel::platform::wfp {
namespace {

using win::Calls;

// Keeps only the low byte of each wide character, which is enough for the ASCII names and paths
// these tests use; a null pointer gives an empty string.
std::string narrow(const wchar_t* w) {
    std::string out;
    for (; w && *w; ++w) out += static_cast<char>(*w);
    return out;
}

// Compares the raw bytes of the whole structure, so two GUIDs match only when every field matches.
bool same(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A model of one machine's WFP state: engines, their transactions, what is in force.
struct FakeWfp {
    std::vector<std::string> calls;  // the name of every call, in order
    std::string fail_call;           // the call that fails ...
    int fail_on = 1;                 // ... on its n-th occurrence
    // Every failing fake call returns this code, which is why each expected error text in the
    // tests ends in 0x80320009.
    DWORD fail_code = 0x80320009;
    // Counts occurrences of fail_call only: the && in fails stops any other name from being
    // counted.
    std::map<std::string, int> seen;

    // Filters in committed are in force; pending adds and deletes take effect only at commit and
    // are dropped by abort or close.
    struct Session {
        bool in_txn = false;
        std::map<UINT64, Filter> committed, pending_adds;
        std::set<UINT64> pending_deletes;
        // The sublayer is tracked so that adding a filter can check that the sublayer was added
        // first, in this transaction or an earlier one.
        bool sublayer = false, pending_sublayer = false;
    };
    std::map<HANDLE, Session> sessions;
    // Ids are shared by all sessions, so each filter id is unique on the fake machine.
    UINT64 next_id = 100;
    // Handles start at 1, so no engine handle is ever null.
    int next_handle = 1;
    int app_ids_out = 0;  // made and not yet freed
    std::optional<FWPM_SESSION0> last_session;
    UINT32 last_authn = 0;
    // True when open got a server name or an identity, which would mean the session is not local.
    bool server_given = false;

    // Records every call, failing or not, and fails only the fail_on-th occurrence of fail_call;
    // later occurrences succeed, so a retry after the failure goes through.
    bool fails(const std::string& name) {
        calls.push_back(name);
        return name == fail_call && ++seen[name] == fail_on;
    }

    // The filters in force on the machine, in the order they were added.
    std::vector<Filter> in_force() const {
        // Only committed filters are listed; the pending adds of an open transaction are not in
        // force.
        std::vector<Filter> out;
        for (const auto& [h, s] : sessions)
            for (const auto& [id, f] : s.committed) out.push_back(f);
        return out;
    }
};

// The WINAPI fakes get no context argument, so they reach the current test's state through this
// pointer, which SetUp sets and TearDown clears.
FakeWfp* fake = nullptr;

// Turns the structure the engine passes back into the table's Filter type so it can be compared
// with the set; each mismatch is a non-fatal failure, and decoding goes on.
Filter decode(const FWPM_FILTER0& f) {
    Filter out;
    out.name = narrow(f.displayData.name);
    // Any layer other than V4 reads as V6; the expectation below catches a third layer.
    out.layer = same(f.layerKey, win::kLayerAleAuthConnectV4) ? Layer::ale_auth_connect_v4
                                                              : Layer::ale_auth_connect_v6;
    EXPECT_TRUE(same(f.layerKey, win::kLayerAleAuthConnectV4) ||
                same(f.layerKey, win::kLayerAleAuthConnectV6));
    EXPECT_EQ(f.weight.type, FWP_UINT8);
    out.weight = f.weight.uint8;
    EXPECT_TRUE(f.action.type == FWP_ACTION_PERMIT || f.action.type == FWP_ACTION_BLOCK);
    out.action = f.action.type == FWP_ACTION_PERMIT ? Action::permit : Action::block;
    // Everything the table does not name stays zero.
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.providerKey, nullptr);
    EXPECT_EQ(f.displayData.description, nullptr);
    EXPECT_TRUE(same(f.filterKey, GUID{}));
    // Every filter must name this one fixed sublayer key.
    EXPECT_TRUE(
        same(f.subLayerKey,
             GUID{0x6a1f0c2e, 0x8b3d, 0x4f5a, {0x9c, 0x7e, 0x2d, 0x4b, 0x6e, 0x8f, 0x0a, 0x11}}));
    // An empty condition list must come with a null array.
    if (f.numFilterConditions == 0) {
        EXPECT_EQ(f.filterCondition, nullptr);
    }
    for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
        Condition d{};
        const std::pair<const GUID*, Field> fields[] = {
            {&win::kConditionIpLocalInterface, Field::ip_local_interface},
            {&win::kConditionFlags, Field::flags},
            {&win::kConditionAleAppId, Field::ale_app_id},
            {&win::kConditionIpRemoteAddress, Field::ip_remote_address},
            {&win::kConditionIpProtocol, Field::ip_protocol},
            {&win::kConditionIpRemotePort, Field::ip_remote_port},
        };
        // An unknown key leaves d.field at its default, and the expectation below reports it.
        bool known = false;
        for (const auto& [key, field] : fields)
            if (same(c.fieldKey, *key)) d.field = field, known = true;
        EXPECT_TRUE(known);
        // Any match type other than flags-all-set reads as equal.
        d.match = c.matchType == FWP_MATCH_FLAGS_ALL_SET ? Match::flags_all_set : Match::equal;
        const FWP_CONDITION_VALUE0& v = c.conditionValue;
        switch (v.type) {
            case FWP_UINT8:
                d.value = v.uint8;
                break;
            case FWP_UINT16:
                d.value = v.uint16;
                break;
            case FWP_UINT32:
                d.value = v.uint32;
                break;
            // A 64-bit value is held by pointer in the condition value, so it is read through that
            // pointer.
            case FWP_UINT64:
                d.value = *v.uint64;
                break;
            case FWP_BYTE_BLOB_TYPE:
                // The blob holds the wide path with its terminator, as fake_get_app_id builds it,
                // so this reads back the path that was given.
                d.value = AppPath{narrow(reinterpret_cast<const wchar_t*>(v.byteBlob->data))};
                break;
            case FWP_V4_ADDR_MASK:
                d.value = V4AddrMask{v.v4AddrMask->addr, v.v4AddrMask->mask};
                break;
            case FWP_V6_ADDR_MASK: {
                V6AddrMask m;
                for (int b = 0; b < 16; ++b) m.addr[b] = v.v6AddrMask->addr[b];
                m.prefix_length = v.v6AddrMask->prefixLength;
                d.value = m;
                break;
            }
            default:
                ADD_FAILURE() << "unexpected value type " << v.type;
        }
        out.conditions.push_back(d);
    }
    return out;
}

// Records how open was called before the failure check, so a failing open can still be checked. On
// success it hands out a fresh nonzero handle with an empty session.
DWORD WINAPI fake_open(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                       const FWPM_SESSION0* session, HANDLE* engine) {
    fake->server_given = server != nullptr || identity != nullptr;
    fake->last_authn = authn;
    if (session) fake->last_session = *session;
    if (fake->fails("open")) return fake->fail_code;
    *engine = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fake->next_handle++));
    // operator[] creates the empty session for the new handle.
    fake->sessions[*engine];
    return 0;
}

// Close cannot be made to fail, so it records its name directly. An unknown handle gives
// ERROR_INVALID_HANDLE.
DWORD WINAPI fake_close(HANDLE engine) {
    fake->calls.push_back("close");
    // A dynamic session takes everything it added with it, committed or not.
    return fake->sessions.erase(engine) ? 0 : ERROR_INVALID_HANDLE;
}

// A second begin while a transaction is open fails with the in-progress code rather than nesting.
DWORD WINAPI fake_begin(HANDLE engine, UINT32 flags) {
    EXPECT_EQ(flags, 0u);
    if (fake->fails("begin")) return fake->fail_code;
    // at throws for a handle that is not open.
    auto& s = fake->sessions.at(engine);
    if (s.in_txn) return 0x8032000D;  // FWP_E_TXN_IN_PROGRESS
    s.in_txn = true;
    return 0;
}

// Shared by commit and abort: ends the transaction and forgets every pending change.
void drop_pending(FakeWfp::Session& s) {
    s.in_txn = false;
    s.pending_adds.clear();
    s.pending_deletes.clear();
    s.pending_sublayer = false;
}

// A failing commit leaves the transaction open with its pending changes, so the engine must still
// abort or close.
DWORD WINAPI fake_commit(HANDLE engine) {
    auto& s = fake->sessions.at(engine);
    if (fake->fails("commit")) return fake->fail_code;
    // Deletes are applied before adds. New ids never match old ones, so the order only matters for
    // clarity.
    for (UINT64 id : s.pending_deletes) s.committed.erase(id);
    for (auto& [id, f] : s.pending_adds) s.committed[id] = f;
    s.sublayer = s.sublayer || s.pending_sublayer;
    drop_pending(s);
    return 0;
}

DWORD WINAPI fake_abort(HANDLE engine) {
    fake->calls.push_back("abort");
    drop_pending(fake->sessions.at(engine));
    return 0;
}

// Every field of the sublayer is checked before the failure check, so a wrong field is reported
// even on a run where the call fails.
DWORD WINAPI fake_sublayer_add(HANDLE engine, const FWPM_SUBLAYER0* sublayer,
                               PSECURITY_DESCRIPTOR sd) {
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(narrow(sublayer->displayData.name), "Ombrel kill switch");
    EXPECT_EQ(sublayer->displayData.description, nullptr);
    EXPECT_EQ(sublayer->weight, 0xFFFF);
    EXPECT_EQ(sublayer->flags, 0);
    EXPECT_EQ(sublayer->providerKey, nullptr);
    if (fake->fails("sublayer")) return fake->fail_code;
    auto& s = fake->sessions.at(engine);
    EXPECT_TRUE(s.in_txn);
    s.pending_sublayer = true;
    return 0;
}

// The blob is the wide path copied with its terminator. For example, "C:\Svc\sing-box.exe" has 19
// characters, which gives 20 wchar_t and, with Windows' 2-byte wchar_t, 40 bytes.
DWORD WINAPI fake_get_app_id(const wchar_t* file, FWP_BYTE_BLOB** out) {
    if (fake->fails("app id")) return fake->fail_code;
    size_t n = (std::wcslen(file) + 1) * sizeof(wchar_t);
    auto* blob = new FWP_BYTE_BLOB;
    blob->size = static_cast<UINT32>(n);
    blob->data = new UINT8[n];
    std::memcpy(blob->data, file, n);
    *out = blob;
    // Counted only on success, so a failing call leaves nothing for the engine to free.
    ++fake->app_ids_out;
    return 0;
}

// Expects a blob made by fake_get_app_id, releases both of its allocations, nulls the caller's
// pointer and lowers the count checked in TearDown.
void WINAPI fake_free(void** p) {
    fake->calls.push_back("free");
    auto* blob = static_cast<FWP_BYTE_BLOB*>(*p);
    delete[] blob->data;
    delete blob;
    *p = nullptr;
    --fake->app_ids_out;
}

// Needs an open transaction and a sublayer. The filter is decoded during the call, so the engine's
// buffers need only live until it returns.
DWORD WINAPI fake_filter_add(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                             UINT64* id) {
    EXPECT_EQ(sd, nullptr);
    if (fake->fails("filter")) return fake->fail_code;
    auto& s = fake->sessions.at(engine);
    EXPECT_TRUE(s.in_txn);
    EXPECT_TRUE(s.sublayer || s.pending_sublayer);
    *id = fake->next_id++;
    s.pending_adds[*id] = decode(*filter);
    return 0;
}

DWORD WINAPI fake_filter_delete(HANDLE engine, UINT64 id) {
    if (fake->fails("delete")) return fake->fail_code;
    auto& s = fake->sessions.at(engine);
    EXPECT_TRUE(s.in_txn);
    // Only committed ids can be deleted; an id added in the same transaction gives not-found.
    if (!s.committed.count(id)) return 0x80320003;  // FWP_E_FILTER_NOT_FOUND
    s.pending_deletes.insert(id);
    return 0;
}

// The fakes are listed in the positional order Calls takes them.
const Calls kFakeCalls{fake_open,       fake_close,        fake_begin,      fake_commit,
                       fake_abort,      fake_sublayer_add, fake_get_app_id, fake_free,
                       fake_filter_add, fake_filter_delete};

// One call made to fail: its name, on which occurrence, and the error text expected.
struct FailureCase {
    const char* call;
    int on;
    std::string error;
};

class WfpEngineWin : public ::testing::Test {
  protected:
    // A fresh machine on which the given call will fail.
    void fail(const FailureCase& c) {
        // Resets the whole machine (sessions, calls, counters); fake still points at this member,
        // so the fakes see the new state.
        state = FakeWfp{};
        state.fail_call = c.call;
        state.fail_on = c.on;
    }
    void SetUp() override { fake = &state; }
    void TearDown() override {
        // Every identifier made by fake_get_app_id must have been freed by the end of the test.
        EXPECT_EQ(state.app_ids_out, 0) << "an application identifier was not freed";
        fake = nullptr;
    }
    std::string in_force_text() {
        std::string out;
        for (const auto& f : state.in_force()) out += test::filter_text(f) + "\n";
        return out;
    }
    static std::string filters_text(const FilterSet& set) {
        std::string out;
        for (const auto& f : set.filters) out += test::filter_text(f) + "\n";
        return out;
    }
    FakeWfp state;
    // The set used by every test; the tests expect it to hold 19 filters.
    FilterSet set = service::kill_switch_filters(0x0001000200030004, {"C:\\Svc\\sing-box.exe"});
};

TEST_F(WfpEngineWin, ArmsTheWholeSetInOneTransactionAndClosingLiftsIt) {
    {
        // The engine lives only in this scope, so its destruction at the closing brace must close
        // the session and lift every filter.
        auto engine = win::arm_with(kFakeCalls, set);
        ASSERT_TRUE(engine) << engine.error();
        // A local, dynamic session with Windows authentication; the program's identifier is
        // made before the filters and released before the commit.
        EXPECT_FALSE(state.server_given);
        EXPECT_EQ(state.last_authn, static_cast<UINT32>(RPC_C_AUTHN_WINNT));
        ASSERT_TRUE(state.last_session);
        EXPECT_EQ(state.last_session->flags, win::kSessionFlagDynamic);
        EXPECT_TRUE(same(state.last_session->sessionKey, GUID{}));
        std::vector<std::string> expected = {"open", "begin", "sublayer", "app id"};
        // One add per filter of the set, all inside the single transaction begun above.
        expected.insert(expected.end(), 19, "filter");
        expected.insert(expected.end(), {"free", "commit"});
        EXPECT_EQ(state.calls, expected);
        EXPECT_EQ(in_force_text(), filters_text(set));
        EXPECT_EQ(engine->filters(), set);
    }
    EXPECT_TRUE(state.in_force().empty());
    EXPECT_EQ(state.calls.back(), "close");
}

TEST_F(WfpEngineWin, EveryFailingStepLeavesNothingInForce) {
    std::vector<FailureCase> cases = {
        {"open", 1, "open WFP: 0x80320009"},     {"begin", 1, "begin: 0x80320009"},
        {"sublayer", 1, "sublayer: 0x80320009"}, {"app id", 1, "app id: 0x80320009"},
        {"commit", 1, "commit: 0x80320009"},
    };
    // Every filter of the set, each failing under its own name.
    for (size_t i = 0; i < set.filters.size(); ++i)
        cases.push_back({"filter", static_cast<int>(i) + 1, set.filters[i].name + ": 0x80320009"});
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.on));
        fail(c);
        auto engine = win::arm_with(kFakeCalls, set);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error(), c.error);
        EXPECT_TRUE(state.in_force().empty());
        EXPECT_TRUE(state.sessions.empty()) << "the engine was left open";
        EXPECT_EQ(state.app_ids_out, 0);
        // Without an engine there is nothing to close.
        EXPECT_EQ(std::count(state.calls.begin(), state.calls.end(), "close"),
                  std::string(c.call) == "open" ? 0 : 1);
    }
}

// The old filters are deleted only after all the new ones are added, inside one transaction, so at
// commit the new set replaces the old at once.
TEST_F(WfpEngineWin, ReplaceSwapsTheFiltersInOneTransaction) {
    auto engine = win::arm_with(kFakeCalls, set);
    ASSERT_TRUE(engine);
    auto next = service::kill_switch_filters(99, {"C:\\Svc\\sing-box.exe"});
    // Only the calls made by replace are checked.
    state.calls.clear();
    ASSERT_TRUE(engine->replace(next));
    std::vector<std::string> expected = {"begin", "app id"};
    expected.insert(expected.end(), 19, "filter");
    expected.push_back("free");
    // One delete for each filter the arming added.
    expected.insert(expected.end(), 19, "delete");
    expected.push_back("commit");
    EXPECT_EQ(state.calls, expected);
    EXPECT_EQ(in_force_text(), filters_text(next));
    EXPECT_EQ(engine->filters(), next);
    // A second swap removes the filters of the first one, not the original ids again.
    ASSERT_TRUE(engine->replace(set));
    EXPECT_EQ(in_force_text(), filters_text(set));
}

TEST_F(WfpEngineWin, AFailedReplaceKeepsTheOldFiltersInForce) {
    auto next = service::kill_switch_filters(99, {"C:\\Svc\\sing-box.exe"});
    // Occurrences count from the arming, which makes one begin, one app id, 19 filter adds, one
    // commit and no deletes. So filter 20 is the first add of the replace ("tunnel"), filter 38 =
    // 19 + 19 is its last, and delete 7 is the replace's seventh delete.
    const FailureCase cases[] = {
        {"begin", 2, "begin: 0x80320009"},  // the arming's own begin is the first
        {"app id", 2, "app id: 0x80320009"},
        {"filter", 20, "tunnel: 0x80320009"},
        {"filter", 38, "block everything else: 0x80320009"},
        {"delete", 7, "delete filter: 0x80320009"},
        {"commit", 2, "commit: 0x80320009"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.on));
        fail(c);
        // Each case starts from a fresh machine; the arming succeeds because the chosen occurrence
        // comes only in the replace.
        auto engine = win::arm_with(kFakeCalls, set);
        ASSERT_TRUE(engine);
        auto r = engine->replace(next);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // After the failure the original set is still in force and still recorded as the engine's
        // filters.
        EXPECT_EQ(in_force_text(), filters_text(set));
        EXPECT_EQ(engine->filters(), set);
        EXPECT_EQ(state.app_ids_out, 0);
        EXPECT_TRUE(engine->is_open());
        // The engine stays usable: the swap can be tried again.
        state.fail_call.clear();
        ASSERT_TRUE(engine->replace(next));
        EXPECT_EQ(in_force_text(), filters_text(next));
    }
}

// Wine has no filtering engine: opening one fails, and the failure reads as the step name
// and the code. (The later WFP calls abort a process under Wine, so only this path runs
// there; on real Windows arming would block the test machine's traffic.)
TEST(WfpEngineWine, OpeningTheEngineFailsWithItsStepName) {
    if (!test::under_wine()) GTEST_SKIP() << "arms real filters outside Wine";
    auto engine = Engine::arm(service::kill_switch_filters(1, {"C:\\sing-box.exe"}));
    ASSERT_FALSE(engine);
    // The error is the step name followed by the code as eight hex digits.
    EXPECT_EQ(engine.error(), "open WFP: 0x000006e4");
}

}  // namespace
}  // namespace ombrel::platform::wfp
