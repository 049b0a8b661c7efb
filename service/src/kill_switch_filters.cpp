#include "kill_switch_filters.h"

namespace ombrel::service {

namespace wfp = platform::wfp;

namespace {

constexpr wfp::Guid kSublayerKey{
    0x6a1f0c2e, 0x8b3d, 0x4f5a, {0x9c, 0x7e, 0x2d, 0x4b, 0x6e, 0x8f, 0x0a, 0x11}};

constexpr std::uint8_t kUdp = 17;

// The local network, link-local, multicast and broadcast ranges, reached directly.
const std::vector<wfp::V4AddrMask> kLocalV4 = {
    {0x0a000000, 0xff000000},  // 10.0.0.0/8
    {0xac100000, 0xfff00000},  // 172.16.0.0/12
    {0xc0a80000, 0xffff0000},  // 192.168.0.0/16
    {0xa9fe0000, 0xffff0000},  // 169.254.0.0/16
    {0xe0000000, 0xf0000000},  // 224.0.0.0/4
    {0xffffffff, 0xffffffff},  // 255.255.255.255
};

const std::vector<wfp::V6AddrMask> kLocalV6 = {
    {{0xfe, 0x80}, 10},  // fe80::/10
    {{0xfc, 0x00}, 7},   // fc00::/7
    {{0xff, 0x00}, 8},   // ff00::/8
};

void add_layer(wfp::FilterSet& set, wfp::Layer layer, std::uint64_t tunnel_luid,
               const std::vector<std::string>& programs) {
    using wfp::Action;
    using wfp::Field;
    using wfp::Match;
    auto add = [&](std::string name, Action action, std::uint8_t weight,
                   std::vector<wfp::Condition> conditions) {
        set.filters.push_back({std::move(name), layer, action, weight, std::move(conditions)});
    };
    const bool v4 = layer == wfp::Layer::ale_auth_connect_v4;

    add("tunnel", Action::permit, 15, {{Field::ip_local_interface, Match::equal, tunnel_luid}});
    add("loopback", Action::permit, 14,
        {{Field::flags, Match::flags_all_set, wfp::kFlagIsLoopback}});
    for (const std::string& program : programs)
        add("vpn process", Action::permit, 13,
            {{Field::ale_app_id, Match::equal, wfp::AppPath{program}}});
    if (v4) {
        for (const auto& range : kLocalV4)
            add("local network", Action::permit, 12,
                {{Field::ip_remote_address, Match::equal, range}});
    } else {
        for (const auto& range : kLocalV6)
            add("local network", Action::permit, 12,
                {{Field::ip_remote_address, Match::equal, range}});
    }
    add("dhcp", Action::permit, 12,
        {{Field::ip_protocol, Match::equal, kUdp},
         {Field::ip_remote_port, Match::equal, static_cast<std::uint16_t>(v4 ? 67 : 547)}});
    add("block everything else", Action::block, 0, {});
}

}  // namespace

wfp::FilterSet kill_switch_filters(std::uint64_t tunnel_luid,
                                   const std::vector<std::string>& programs) {
    wfp::FilterSet set{{kSublayerKey, "Ombrel kill switch", 0xFFFF}, {}};
    add_layer(set, wfp::Layer::ale_auth_connect_v4, tunnel_luid, programs);
    add_layer(set, wfp::Layer::ale_auth_connect_v6, tunnel_luid, programs);
    return set;
}

}  // namespace ombrel::service
