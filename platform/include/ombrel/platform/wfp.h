#pragma once
// Windows Filtering Platform filter sets as data, and the engine that enforces one.
//
// A FilterSet names a sublayer and lists its filters in the order they are added, each with
// its layer, conditions, weight and action; it is built by product code as plain data and
// handed whole to an Engine. The Engine applies it in one transaction, so a set is either in
// force completely or not at all.
//
// Windows: FwpmEngineOpen0 with a dynamic session, then one transaction with the sublayer,
// the application identifiers and every filter; the filters live exactly as long as the
// engine handle (closing it, or the end of the process, removes them).
// Linux stand-in: there is no packet filter to drive; the engine records the filter set it
// was asked to enforce, for as long as it is open, so that everything above it runs and is
// tested on the host (see recorded_filter_sets).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::platform::wfp {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// "{6a1f0c2e-8b3d-4f5a-9c7e-2d4b6e8f0a11}", lower-case.
std::string guid_text(const Guid& guid);

enum class Layer { ale_auth_connect_v4, ale_auth_connect_v6 };
enum class Action { permit, block };

// The condition fields the product filters on (FWPM_CONDITION_*).
enum class Field {
    ip_local_interface,  // the interface's LUID
    flags,               // FWP_CONDITION_FLAG_* bits
    ale_app_id,          // the program that opens the connection
    ip_remote_address,
    ip_protocol,
    ip_remote_port,
};

enum class Match { equal, flags_all_set };

// FWP_CONDITION_FLAG_IS_LOOPBACK.
inline constexpr std::uint32_t kFlagIsLoopback = 0x00000001;

// An IPv4 range: address and mask as numbers in host byte order (10.0.0.0 is 0x0a000000).
struct V4AddrMask {
    std::uint32_t addr = 0;
    std::uint32_t mask = 0;
    friend bool operator==(const V4AddrMask&, const V4AddrMask&) = default;
};

// An IPv6 range: the 16 address bytes in network order and a prefix length.
struct V6AddrMask {
    std::array<std::uint8_t, 16> addr{};
    std::uint8_t prefix_length = 0;
    friend bool operator==(const V6AddrMask&, const V6AddrMask&) = default;
};

// A program by its full path (UTF-8). The engine turns it into the application identifier
// that WFP matches (FwpmGetAppIdFromFileName0), a byte blob.
struct AppPath {
    std::string path;
    friend bool operator==(const AppPath&, const AppPath&) = default;
};

// The value's alternative decides the WFP data type: FWP_UINT8, FWP_UINT16, FWP_UINT32,
// FWP_UINT64, FWP_BYTE_BLOB_TYPE (the application identifier), FWP_V4_ADDR_MASK,
// FWP_V6_ADDR_MASK.
using Value = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, AppPath,
                           V4AddrMask, V6AddrMask>;

struct Condition {
    Field field;
    Match match;
    Value value;
    friend bool operator==(const Condition&, const Condition&) = default;
};

struct Filter {
    std::string name;  // the display name, also the step name of its error text
    Layer layer;
    Action action;
    std::uint8_t weight;                // FWP_UINT8 weight within the sublayer
    std::vector<Condition> conditions;  // all must match
    friend bool operator==(const Filter&, const Filter&) = default;
};

struct Sublayer {
    Guid key;
    std::string name;
    std::uint16_t weight;
    friend bool operator==(const Sublayer&, const Sublayer&) = default;
};

struct FilterSet {
    Sublayer sublayer;
    std::vector<Filter> filters;  // in the order they are added
    friend bool operator==(const FilterSet&, const FilterSet&) = default;
};

// Success for 0; otherwise "{step}: 0x" and the code as eight lower-case hexadecimal digits.
Result<void> wfp_check(std::uint32_t code, std::string_view step);

// An open engine in a dynamic session that enforces one filter set. Move-only; closing it
// (or destroying it) removes the sublayer and every filter at once.
//
// Error texts are wfp_check's, the step being "open WFP", "begin", "sublayer", "app id",
// a filter's name, "delete filter" or "commit".
class Engine {
  public:
    // The open engine handle and what the platform keeps with it; releasing it closes the
    // handle.
    struct Impl;
    struct ImplDeleter {
        void operator()(Impl* impl) const;
    };
    using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

    // Opens an engine and adds the sublayer and every filter in one transaction. After a
    // failure nothing of the set is in force.
    static Result<Engine> arm(const FilterSet& set);

    Engine(ImplPtr impl, FilterSet set);
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    ~Engine();

    // Replaces the filters in force by the filters of another set (same sublayer) in one
    // transaction: the new filters are in force before the old ones go, so there is no
    // moment without a filter set. After a failure the old filters stay in force.
    Result<void> replace(const FilterSet& set);

    // The set in force; empty once closed.
    const FilterSet& filters() const { return set_; }

    // Removes every filter now; the engine is then empty and closing again is harmless.
    void close();
    bool is_open() const { return impl_ != nullptr; }

  private:
    ImplPtr impl_;
    FilterSet set_;
};

}  // namespace ombrel::platform::wfp
