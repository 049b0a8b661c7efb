#include "support/filter_set_text.h"

#include <cstdio>

namespace ombrel::test {

namespace wfp = platform::wfp;

namespace {

const char* field_text(wfp::Field f) {
    switch (f) {
        case wfp::Field::ip_local_interface:
            return "ip_local_interface";
        case wfp::Field::flags:
            return "flags";
        case wfp::Field::ale_app_id:
            return "ale_app_id";
        case wfp::Field::ip_remote_address:
            return "ip_remote_address";
        case wfp::Field::ip_protocol:
            return "ip_protocol";
        case wfp::Field::ip_remote_port:
            return "ip_remote_port";
    }
    return "?";
}

std::string v4_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// Groups of 16 bits in lower-case hex, the longest run of zero groups (two or more) as "::".
std::string v6_text(const std::array<std::uint8_t, 16>& b) {
    int groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ":";
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

std::string value_text(const wfp::Value& value) {
    char buf[32];
    switch (value.index()) {
        case 0:
            return "uint8:" + std::to_string(std::get<std::uint8_t>(value));
        case 1:
            return "uint16:" + std::to_string(std::get<std::uint16_t>(value));
        case 2:
            std::snprintf(buf, sizeof buf, "uint32:0x%08x",
                          static_cast<unsigned>(std::get<std::uint32_t>(value)));
            return buf;
        case 3:
            return "uint64:" + std::to_string(std::get<std::uint64_t>(value));
        case 4:
            return "app_id:" + std::get<wfp::AppPath>(value).path;
        case 5: {
            const auto& m = std::get<wfp::V4AddrMask>(value);
            return "v4_addr_mask:" + v4_text(m.addr) + "/" + v4_text(m.mask);
        }
        default: {
            const auto& m = std::get<wfp::V6AddrMask>(value);
            return "v6_addr_mask:" + v6_text(m.addr) + "/" + std::to_string(m.prefix_length);
        }
    }
}

}  // namespace

std::string filter_text(const wfp::Filter& f) {
    std::string out = f.layer == wfp::Layer::ale_auth_connect_v4 ? "v4" : "v6";
    out += " | " + f.name + " | " + (f.action == wfp::Action::permit ? "permit" : "block") + " | " +
           std::to_string(f.weight) + " | ";
    if (f.conditions.empty()) out += "-";
    for (size_t i = 0; i < f.conditions.size(); ++i) {
        const wfp::Condition& c = f.conditions[i];
        if (i) out += " & ";
        out += std::string(field_text(c.field)) + " " +
               (c.match == wfp::Match::equal ? "equal" : "flags_all_set") + " " +
               value_text(c.value);
    }
    return out;
}

std::string filter_set_text(const wfp::FilterSet& set) {
    std::string out = "sublayer " + wfp::guid_text(set.sublayer.key) + " \"" + set.sublayer.name +
                      "\" weight " + std::to_string(set.sublayer.weight) + "\n";
    for (const wfp::Filter& f : set.filters) out += filter_text(f) + "\n";
    return out;
}

}  // namespace ombrel::test
