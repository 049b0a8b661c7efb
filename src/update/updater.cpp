/*
 * Implements the update flow: Updater::check asks the feed endpoints in order and returns an
 * Update when the feed's release is later than the running version. Update::download_and_install
 * then downloads the package, verifies it, stores it and hands over to the installer. Both share
 * one immutable UpdaterConfig through a shared_ptr, made by UpdaterBuilder::build after it has
 * checked that every endpoint is https and the key parses. The package body goes from the HTTP
 * client into verify_package, then store_installer, and only the stored file is started.
 * download_and_install repeats the version check, since Update's constructor is public.
 */
#include "update/updater.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>

#include "http/http_client.h"
#include "ombrel/common/ascii.h"
#include "ombrel/common/base64.h"
#include "ombrel/common/digest.h"
#include "ombrel/common/run_on.h"
#include "ombrel/platform/elevation.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "update/minisign.h"
#include "url/url.h"

namespace ombrel::update {
namespace {

namespace asio = boost::asio;

std::string user_agent(const UpdaterConfig& config) {
    return "Ombrel-Updater/" + config.current_version;
}

// Callers only take this client's options and extend them: the package download adds a stall
// time-out and the feed a total time-out.
http::HttpClient client_for(const UpdaterConfig& config) {
    http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.user_agent = user_agent(config);
    options.ca_pem = config.ca_pem;
    return http::HttpClient(std::move(options));
}

// Only 2xx counts as success; a 3xx is never seen as final because requests follow redirects.
bool success(unsigned status) { return status >= 200 && status <= 299; }

// Runs fn on the blocking executor, or here when there is none.
template <class Fn>
asio::awaitable<void> run_blocking_step(const asio::any_io_executor& blocking, Fn fn) {
    // A default-constructed any_io_executor tests false, which is the "no blocking executor" case.
    if (!blocking) {
        fn();
        co_return;
    }
    co_await run_on(blocking, std::move(fn));
}

// The steps run in order: the configured key is Base64-decoded into its two-line file and parsed,
// then the record's signature file is parsed and checked over the whole package. A signature whose
// trusted comment does not name record.version is refused even when the bytes verify.
Result<void> verify_package(const UpdaterConfig& config, const UpdateRecord& record,
                            std::string_view package) {
    auto key_file = base64_decode(config.pubkey);
    if (!key_file) return make_error("invalid public key");
    auto key = parse_public_key(*key_file);
    if (!key) return std::move(key).take_error();
    auto signature = parse_signature(record.signature);
    if (!signature) return std::move(signature).take_error();
    if (auto verified = verify_signature(*key, *signature, package); !verified) return verified;
    if (!trusted_comment_names(signature->trusted_comment, record.version))
        return make_error("the signature does not name the release " + record.version);
    return {};
}

// Writes the package into a new folder of its own, readable and runnable by this user only.
Result<std::filesystem::path> store_installer(const UpdaterConfig& config,
                                              std::string_view package) {
    std::error_code ec;
    std::filesystem::path base = config.download_dir;
    // An empty download_dir falls back to the system temp folder; at this point ec can only come
    // from that call.
    if (base.empty()) base = std::filesystem::temp_directory_path(ec);
    if (ec) return make_error("could not store the installer: " + ec.message());
    // 8 random bytes give a 16-character hex tag; an empty tag is taken to mean no random source.
    const std::string tag = hex_lower(random_bytes(8));
    if (tag.empty()) return make_error("could not store the installer: no random source");
    // create_directory below returns false both when the folder exists (ec clear) and when it
    // fails (ec set); the message tells which.
    std::filesystem::path dir = base / ("ombrel-update-" + tag);
    // A folder that already exists may belong to someone else: never write into it.
    if (!std::filesystem::create_directory(dir, ec))
        return make_error("could not store the installer: " +
                          (ec ? ec.message() : std::string("the folder exists")));
    // replace, not add: group and others end with no access at all.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    std::filesystem::path file = dir / platform::exe_name("ombrel-setup");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(package.data(), static_cast<std::streamsize>(package.size()));
        // Closing before the check makes a failed flush show in the stream state too.
        out.close();
        if (!out) return make_error("could not store the installer: write failed");
    }
    // The file also gets execute rights for its owner so it can be started.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return file;
}

}  // namespace

// Examples: "+123" gives 123; "" or "+" gives none; "12a" and " 5" give none because parsing must
// end at the end; "-1" and a value past the uint64 range give none from from_chars.
std::optional<std::uint64_t> content_length_total(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t total = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), total);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return total;
}

std::string installer_parameters(const UpdaterConfig& config) {
    std::vector<std::string> args;
    // Any mode other than "passive" starts from no arguments, and configured arguments always
    // follow the mode's ones.
    if (config.install_mode == "passive") args = {"/P", "/R"};
    args.insert(args.end(), config.installer_args.begin(), config.installer_args.end());
    std::string line;
    for (const auto& arg : args) {
        if (!line.empty()) line += ' ';
        // rfind with position 0 is a prefix test; all arguments are joined by single spaces.
        line += arg.rfind("/D=", 0) == 0 ? arg : platform::quote_command_line_arg(arg);
    }
    return line;
}

Update::Update(UpdateRecord record, std::shared_ptr<const UpdaterConfig> config)
    : record_(std::move(record)), config_(std::move(config)) {}

asio::awaitable<Result<void>> Update::download_and_install(
    ChunkCallback on_chunk, std::function<void()> on_download_end) const {
    const UpdaterConfig& config = *config_;
    // Checked before any request, so an older or equal release downloads nothing.
    if (!is_newer_release(record_.version, config.current_version))
        co_return make_error("the release " + record_.version +
                             " is not later than the running version " + config.current_version);

    http::HttpClientOptions options = client_for(config).options();
    options.stall_timeout = config.stall_timeout;
    http::HttpRequest request;
    request.url = record_.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.follow_redirects = true;
    // The package body is capped by max_package, the feed by kMaxFeedBytes.
    request.max_body = config.max_package;
    // on_chunk is captured by reference, which holds because it is a parameter living in the
    // coroutine frame until async_get ends. Bodies of non-2xx responses, such as a redirect's, are
    // not reported. The first Content-Length header, matched case-insensitively, gives the total;
    // a non-number leaves it empty.
    request.on_body_piece = [&on_chunk](std::size_t size, unsigned status,
                                        const std::vector<http::HttpHeader>& headers) {
        if (!success(status) || !on_chunk) return;
        std::optional<std::uint64_t> total;
        for (const auto& [name, value] : headers)
            if (ascii_iequals(name, "content-length")) {
                total = content_length_total(value);
                break;
            }
        on_chunk(size, total);
    };
    http::HttpClient client(std::move(options));
    auto response = co_await client.async_get(request, asio::use_awaitable);
    if (!response) {
        const http::HttpError& error = response.error();
        // When the transfer failed after a non-2xx head arrived, the status is reported instead of
        // the transfer error.
        if (error.head && !success(error.head->status))
            co_return make_error("Download request failed with status: " +
                                 http::status_with_reason(error.head->status));
        co_return make_error("update download failed: " + error.text);
    }
    if (!success(response->status))
        co_return make_error("Download request failed with status: " +
                             http::status_with_reason(response->status));
    // Called after the whole body arrived and before verification, so it also runs for a package
    // that then fails to verify.
    if (on_download_end) on_download_end();

    if (auto verified = verify_package(config, record_, response->body); !verified)
        co_return verified;

    // Starts as success and is set only by the lambda's failure paths; if end_program returns,
    // this success is what comes back.
    Result<void> outcome;
    co_await run_blocking_step(config.blocking, [&] {
        auto installer = store_installer(config, response->body);
        if (!installer) {
            outcome = std::move(installer).take_error();
            return;
        }
        // Runs only after the installer is stored, and before it is started.
        if (config.before_exit) config.before_exit();
        if (auto started =
                platform::start_program_detached(*installer, installer_parameters(config));
            !started) {
            outcome = make_error("could not start the installer: " + started.error());
            return;
        }
        if (config.end_program) {
            config.end_program(0);
        } else {
            // std::_Exit runs no destructors or atexit handlers, so C streams are flushed by hand
            // first.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    });
    co_return outcome;
}

asio::awaitable<Result<std::optional<Update>>> Updater::check() const {
    const UpdaterConfig& config = *config_;
    http::HttpClientOptions options = client_for(config).options();
    options.timeout = config.feed_timeout;
    http::HttpClient client(std::move(options));
    // Returned only when the endpoint list is empty, which build rejects.
    Error last = make_error("no update endpoint");
    for (const auto& endpoint : config.endpoints) {
        http::HttpRequest request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.follow_redirects = true;
        request.max_body = kMaxFeedBytes;
        auto response = co_await client.async_get(request, asio::use_awaitable);
        if (!response) {
            last = make_error("update feed unreachable: " + response.error().text);
            continue;
        }
        if (!success(response->status)) {
            last = make_error("update feed answered with status: " +
                              http::status_with_reason(response->status));
            continue;
        }
        auto record = parse_feed(response->body);
        if (!record) {
            last = std::move(record).take_error();
            continue;
        }
        // The first endpoint that yields a parsed feed decides; an older or equal release returns
        // none without trying the others.
        if (!is_newer_release(record->version, config.current_version))
            co_return std::optional<Update>();
        co_return std::optional<Update>(Update(std::move(*record), config_));
    }
    // Every endpoint failed; only the last one's error is kept.
    co_return last;
}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
    // Replaces the seeded endpoints rather than adding to them.
    config_.endpoints = std::move(urls);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::installer_arg(std::string arg) {
    // Appended after any seeded arguments, so the installer gets them in call order.
    config_.installer_args.push_back(std::move(arg));
    return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(std::function<void()> hook) {
    // Replaces any earlier hook.
    config_.before_exit = std::move(hook);
    return *this;
}

Result<Updater> UpdaterBuilder::build() const {
    if (config_.endpoints.empty()) return make_error("no update endpoint");
    for (const auto& endpoint : config_.endpoints) {
        auto parsed = url::parse_url(endpoint);
        // An unparsable address and a non-https one give the same error.
        if (!parsed || parsed->scheme != "https") return make_error(std::string(kInsecureEndpoint));
    }
    auto key_file = base64_decode(config_.pubkey);
    // The key is parsed here only to fail early; verify_package decodes and parses it again for
    // each package.
    if (!key_file || !parse_public_key(*key_file)) return make_error("invalid public key");
    // Copies the configuration, so later builder calls do not affect this Updater.
    return Updater(std::make_shared<const UpdaterConfig>(config_));
}

}  // namespace ombrel::update
