#include "app/setup.h"

#include <system_error>
#include <utility>

#include "app/app.h"
#include "app/entry.h"
#include "app/notify.h"
#include "app/publication.h"
#include "app/startup_tasks.h"
#include "app/updates.h"
#include "app/window_handlers.h"
#include "discord/presence_task.h"
#include "engine/fallback.h"
#include "engine/subscription_refresh.h"
#include "engine/tunnel_check.h"
#include "net/system_proxy.h"
#include "ombrel/common/ascii.h"
#include "ombrel/common/text.h"
#include "ombrel/platform/open_url.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"
#include "shell/autostart.h"
#include "state/state.h"
#include "store/device.h"
#include "store/log.h"
#include "store/settings_file.h"
#include "subscription/storage.h"

namespace ombrel::app {

bool recover_system_proxy(store::Settings& settings, const std::filesystem::path& data_dir,
                          const std::shared_ptr<store::LogBuffer>& ring,
                          net::ProxyPlatform& platform) {
    if (!settings.proxy_backup) return true;
    auto current = net::read_system_proxy(platform);
    // Without the current settings nothing can be judged: the backup waits for a start
    // that can read them.
    if (!current) return false;
    store::ProxyBackup backup = std::move(*settings.proxy_backup);
    settings.proxy_backup.reset();

    if (net::proxy_left_behind(*current, settings.http_port, platform)) {
        auto outcome = net::restore_system_proxy(backup, std::nullopt, platform);
        store::log_app(ring, "recovered after an unexpected exit, system proxy: " + outcome.text());
        if (!outcome.complete) {
            // Dropping it now would lose the user's settings for good.
            settings.proxy_backup = std::move(backup);
            return true;
        }
    }
    store::save_settings(data_dir, settings);
    return true;
}

void repair_autostart(const shell::Autostart& autostart, std::string_view program_text,
                      const std::shared_ptr<store::LogBuffer>& ring) {
    auto key = platform::RegKey::open(platform::RegRoot::CurrentUser, shell::kRunKey, true);
    if (!key) return;
    auto value = key->get(autostart.name());
    if (!value || !*value) return;
    auto text = platform::reg_text(**value);
    if (!text || program_text.empty()) return;

    std::string_view trimmed = trim_white_space(*text);
    const bool quoted = !trimmed.empty() && trimmed.front() == '"';
    std::string_view unquoted = trimmed;
    while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
    const std::string prepared = ascii_lower(unquoted);
    // An unquoted path with a blank is read up to the blank first ("C:\Program.exe"): such
    // a value starts this program only by luck.
    const bool has_blank = program_text.find_first_of(" \t") != std::string_view::npos;
    if (prepared.starts_with(ascii_lower(program_text)) && (quoted || !has_blank)) return;

    if (key->set(autostart.name(), platform::reg_string(autostart.command_line())))
        store::log_app(ring, "autostart pointed to another copy (" + sanitize_for_log(*text) +
                                 "); now starts this one");
}

namespace {

WindowConfig main_window_config(const shell::AppContext& context) {
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = context.product_name;
    config.width = 1120;
    config.height = 720;
    config.min_width = 420;
    config.min_height = 600;
    config.decorations = false;  // the page draws its own title bar
    config.shadow = true;
    config.visible = false;
    config.center = true;
    config.background = "0A0B11";
    return config;
}

}  // namespace

Result<void> setup(const std::shared_ptr<App>& app, bool minimized) {
    auto data_dir = app->app_data_dir();
    if (!data_dir) return std::move(data_dir).take_error();
    store::LOG_PATH.set(*data_dir / "ombrel.log");
    auto ring = std::make_shared<store::LogBuffer>();
    const std::string program_text =
        app->program_path().empty() ? std::string() : platform::simplify_path(app->program_path());
    store::DeviceInfo device = store::read_device_identity();
    store::log_app(ring, "start " + app->context().version + " on Windows " + device.os_version +
                             " from " + program_text);
    // A link the system could not open fails after its call has returned: only the log hears.
    platform::set_open_url_log([ring](const std::string& line) { store::log_app(ring, line); });
    std::error_code ignored;
    std::filesystem::create_directories(*data_dir, ignored);

    store::Settings settings = store::load_settings(*data_dir);
    const bool judged = recover_system_proxy(settings, *data_dir, ring, app->proxy_platform());
    std::optional<store::Subscription> subscription = subscription::load_subscription(*data_dir);
    const bool loaded = subscription.has_value();
    const bool connect_at_start = settings.auto_connect && loaded;
    if (settings.autostart) repair_autostart(app->autostart(), program_text, ring);

    // The core comes from the client's own folder only; a missing core fails the connect
    // ("core_start:...") rather than running anything else.
    state::AppState::Init init;
    init.data_dir = *data_dir;
    init.device = std::move(device);
    init.core_dir = app->resource_path("xray");
    init.version = app->context().version;
    init.log_ring = ring;
    init.settings = std::move(settings);
    init.subscription = std::move(subscription);
    init.hooks = std::make_shared<ShellHooks>(app);
    auto created = state::AppState::create(std::move(init));
    auto state = created.state;
    if (!judged) state->with_lock([](state::StateInner& s) { s.proxy_backup_unjudged = true; });
    app->manage(state);

    app->spawn(discord::discord_presence_task(discord::PresenceContext{ring, {}},
                                              std::move(created.presence_rx)));
    app->spawn(engine::failover_loop(state, std::move(created.failover_rx)));

    auto window = app->build_window(main_window_config(app->context()));
    if (!window) return std::move(window).take_error();

    struct Shown {
        std::string lang;
        state::Status status;
    };
    Shown shown = state->with_lock([](state::StateInner& s) { return Shown{s.settings.lang, s.status}; });
    TrayTexts texts = tray_texts(shown.lang, shown.status);
    if (app->context().default_window_icon.rgba.empty()) fatal("app icon");
    platform::TrayOptions tray;
    tray.id = "main";
    tray.icon = app->context().default_window_icon;
    tray.tooltip = std::string(texts.tooltip);
    tray.menu = {{"show", std::string(texts.show)},
                 {"toggle", std::string(texts.toggle)},
                 {"", ""},
                 {"quit", std::string(texts.quit)}};
    tray.menu_on_left_click = false;
    std::weak_ptr<App> weak = app;
    tray.on_menu = [weak](const std::string& id) {
        if (auto app = weak.lock()) on_tray_menu_event(*app, id);
    };
    tray.on_icon = [weak](const platform::TrayIconEvent& event) {
        if (auto app = weak.lock()) on_tray_icon_event(*app, event);
    };
    // Sign-out, restart or shutdown: the system may end the process as soon as the tray has
    // answered, so the exit's work is done first, right here; the loop then ends as on "quit".
    tray.on_session_end = [weak] {
        auto app = weak.lock();
        if (!app) return;
        on_app_exit(*app, RunEvent::Exit);
        app->exit(0);
    };
    auto built = app->build_tray(std::move(tray));
    if (built) {
        state->with_tray_items([&](std::optional<state::TrayItems>& items) {
            items = state::TrayItems{*built};
        });
    } else if (app->no_window()) {
        // Without a window there may be no desktop either (a service session, a headless
        // test): the client runs on without its icon.
        store::log_app(ring, "tray: " + built.error());
    } else {
        return std::move(built).take_error();
    }

    if (!minimized) show_main_window(*app);

    app->spawn(check_stale_kill_switch(app));
    app->spawn(engine::tunnel_check_loop(state));
    if (loaded) app->spawn(startup_sequence(app, connect_at_start));
    app->spawn(update_check_loop(app));
    engine::RefreshLoopOptions refresh;
    refresh.check_expiry_notice = [weak](state::AppState&) {
        if (auto app = weak.lock()) check_expiry_notice(*app);
    };
    refresh.fetch = app->fetch_settings();
    app->spawn(engine::subscription_refresh_loop(state, std::move(refresh)));
    return {};
}

}  // namespace ombrel::app
