// The Discord activity of the connection: what the presence task shows in Discord.
#include <array>
#include <string>

#include "app/publication.h"
#include "engine/health.h"
#include "ombrel/common/text.h"

namespace ombrel::app {
namespace {

// One row of the country table: the exact code matched against a server's country, and the Russian
// and English names shown for it.
struct Country {
    std::string_view code, ru, en;
};

// The names the activity gives the countries; codes compared exactly, with case.
constexpr std::array<Country, 65> kCountries{{
    {"AE", "ОАЭ", "UAE"},
    {"AM", "Армения", "Armenia"},
    {"AR", "Аргентина", "Argentina"},
    {"AT", "Австрия", "Austria"},
    {"AU", "Австралия", "Australia"},
    {"AZ", "Азербайджан", "Azerbaijan"},
    {"BE", "Бельгия", "Belgium"},
    {"BG", "Болгария", "Bulgaria"},
    {"BR", "Бразилия", "Brazil"},
    {"BY", "Беларусь", "Belarus"},
    {"CA", "Канада", "Canada"},
    {"CH", "Швейцария", "Switzerland"},
    {"CL", "Чили", "Chile"},
    {"CN", "Китай", "China"},
    {"CY", "Кипр", "Cyprus"},
    {"CZ", "Чехия", "Czechia"},
    {"DE", "Германия", "Germany"},
    {"DK", "Дания", "Denmark"},
    {"EE", "Эстония", "Estonia"},
    {"EG", "Египет", "Egypt"},
    {"ES", "Испания", "Spain"},
    {"FI", "Финляндия", "Finland"},
    {"FR", "Франция", "France"},
    {"GB", "Великобритания", "United Kingdom"},
    {"GE", "Грузия", "Georgia"},
    {"GR", "Греция", "Greece"},
    {"HK", "Гонконг", "Hong Kong"},
    {"HR", "Хорватия", "Croatia"},
    {"HU", "Венгрия", "Hungary"},
    {"ID", "Индонезия", "Indonesia"},
    {"IE", "Ирландия", "Ireland"},
    {"IL", "Израиль", "Israel"},
    {"IN", "Индия", "India"},
    {"IS", "Исландия", "Iceland"},
    {"IT", "Италия", "Italy"},
    {"JP", "Япония", "Japan"},
    {"KG", "Киргизия", "Kyrgyzstan"},
    {"KR", "Южная Корея", "South Korea"},
    {"KZ", "Казахстан", "Kazakhstan"},
    {"LT", "Литва", "Lithuania"},
    {"LU", "Люксембург", "Luxembourg"},
    {"LV", "Латвия", "Latvia"},
    {"MD", "Молдова", "Moldova"},
    {"MX", "Мексика", "Mexico"},
    {"MY", "Малайзия", "Malaysia"},
    {"NL", "Нидерланды", "Netherlands"},
    {"NO", "Норвегия", "Norway"},
    {"NZ", "Новая Зеландия", "New Zealand"},
    {"PL", "Польша", "Poland"},
    {"PT", "Португалия", "Portugal"},
    {"RO", "Румыния", "Romania"},
    {"RS", "Сербия", "Serbia"},
    {"RU", "Россия", "Russia"},
    {"SE", "Швеция", "Sweden"},
    {"SG", "Сингапур", "Singapore"},
    {"SI", "Словения", "Slovenia"},
    {"SK", "Словакия", "Slovakia"},
    {"TH", "Таиланд", "Thailand"},
    {"TR", "Турция", "Turkey"},
    {"TW", "Тайвань", "Taiwan"},
    {"UA", "Украина", "Ukraine"},
    {"US", "США", "United States"},
    {"UZ", "Узбекистан", "Uzbekistan"},
    {"VN", "Вьетнам", "Vietnam"},
    {"ZA", "ЮАР", "South Africa"},
}};

// The two regional indicator symbols of a code of two capitals other than "UN", and a
// space; empty for anything else.
std::string flag_of(std::string_view code) {
    // Only the ASCII capitals 'A' to 'Z' count, so "de" or "DEU" gets no flag and the name is
    // shown without one.
    auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (code.size() != 2 || !capital(code[0]) || !capital(code[1]) || code == "UN") return {};
    std::string flag;
    // Each letter is an offset from the regional indicator A (U+1F1E6). For "DE", 'D'-'A' = 3 and
    // 'E'-'A' = 4 give U+1F1E9 and U+1F1EA.
    append_utf8(flag, U'\U0001F1E6' + static_cast<char32_t>(code[0] - 'A'));
    append_utf8(flag, U'\U0001F1E6' + static_cast<char32_t>(code[1] - 'A'));
    // Either empty or the flag plus a space, so activity_place can prepend the result unchecked.
    return flag + " ";
}


}  // namespace

std::string activity_place(const store::Server& server, bool english) {
    std::string code;
    std::string name;
    if (server.lte) {
        // An LTE server is labelled by its exit country, or by "RU" when none is known. Only the
        // flag comes from that code, and the name is the fixed LTE text.
        code = server.exit_country.value_or("RU");
        name = english ? "LTE bypass" : "Анти-глушилки";
    } else {
        code = server.country;
        // An empty code and "UN" both read as "Other", and flag_of gives neither of them a flag.
        if (code.empty() || code == "UN") {
            name = english ? "Other" : "Другое";
        } else {
            // A code missing from the table stands as its own name: "XK" shows its two regional
            // symbols, a space and "XK".
            name = code;
            // Scans every row with no early exit, so a later matching row would override an
            // earlier one.
            for (const auto& country : kCountries)
                if (country.code == code) name = english ? country.en : country.ru;
        }
    }
    // A server in "DE" with english false gives the German flag, a space and "Германия".
    return flag_of(code) + name;
}

state::Presence discord_activity(const state::StateInner& inner) {
    // Presence switched off gives no activity at all, which the presence task takes as "clear".
    if (!inner.settings.discord_rpc) return std::nullopt;
    // Any language other than exactly "en" gives the Russian texts.
    const bool en = inner.settings.lang == "en";
    const bool connecting = inner.status == state::Status::Connecting;
    const bool on = inner.status == state::Status::On;

    json::Value activity = json::Value::object();
    // Connecting is checked first. Every status other than Connecting and On reads as
    // disconnected.
    activity["details"] = connecting ? (en ? "Connecting…" : "Подключение…")
                          : on       ? (en ? "VPN connected" : "VPN подключён")
                                     : (en ? "VPN disconnected" : "VPN отключён");
    activity["assets"] = {{"large_image", kDiscordIconUrl}, {"large_text", "Ombrel VPN"}};
    activity["buttons"] = json::Value::array(
        {{{"label", en ? "Connect VPN" : "Подключить VPN"}, {"url", kMakerSiteUrl}}});
    // A missing server id, or one no longer in the subscription, leaves "state" out instead of
    // failing.
    if (connecting || on) {
        const store::Server* server =
            inner.server_id ? engine::find_server(inner.subscription, *inner.server_id) : nullptr;
        if (server)
            activity["state"] = activity_place(*server, en);
    }
    // Only while On, so the elapsed time counts from the connection. Dividing by 1000 turns
    // inner.since into whole seconds, truncating, on the assumption that it holds milliseconds.
    if (on && inner.since) activity["timestamps"] = {{"start", *inner.since / 1000}};
    return activity;
}

}  // namespace ombrel::app
