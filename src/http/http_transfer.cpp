#include "http/http_transfer.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>

#include "ombrel/common/ascii.h"
#include "ombrel/platform/tcp.h"

namespace ombrel::http::detail {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// libcurl takes milliseconds as a long; 0 would mean "no limit", so the least is 1 ms.
long clamp_ms(std::chrono::milliseconds d) {
    auto n = d.count();
    if (n < 1) return 1;
    return n > LONG_MAX ? LONG_MAX : static_cast<long>(n);
}

bool header_text_ok(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_web_scheme(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme = ascii_lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

// The head just read is the answer itself: not an interim 1xx and not a redirect that is
// being followed.
bool is_final_head(const Transfer& t) {
    const bool interim = t.head_status < 200;
    const bool followed = t.follow_redirects && t.head_status >= 300 && t.head_status < 400;
    return !interim && !followed;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        // A new head: of an interim 1xx answer, of a redirect being followed, or the final one.
        t.response.headers.clear();
        t.head_complete = false;
        t.head_status = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                t.head_status = t.head_status * 10 + unsigned(line[i] - '0');
        }
        return length;
    }
    if (t.head_complete) return length;  // trailers are not part of the head
    if (line.empty()) {
        t.head_complete = true;
        t.response.head_time = std::chrono::steady_clock::now() - t.start;
        if (t.head_only && is_final_head(t)) {
            t.stopped_at_head = true;
            return 0;  // ends the exchange without reading the body
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
        auto& value = t.response.headers.back().second;  // an obsolete folded continuation
        value += ' ';
        value += trim_blanks(line);
        return length;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(trim_blanks(line.substr(colon + 1))));
    return length;
}

// Through a local SOCKS port every socket goes to loopback, where Windows would otherwise
// retry a refused connect for about two seconds: a core that is down must be reported at
// once, not after a probe's worth of waiting.
int on_loopback_socket(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN)
        platform::fail_fast_on_refusal(static_cast<platform::NativeSocket>(socket));
    return CURL_SOCKOPT_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.head_only) {
        t.stopped_at_head = true;
        return 0;
    }
    if (length > t.max_body - t.response.body.size()) {
        t.too_large = true;
        return 0;
    }
    t.response.body.append(data, length);
    if (t.on_body_piece && is_final_head(t))
        t.on_body_piece(length, t.head_status, t.response.headers);
    return length;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpErrorKind::connect;
        case CURLE_URL_MALFORMAT:
            return HttpErrorKind::setup;
        default:
            return HttpErrorKind::transfer;
    }
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
}

HttpError cancelled_error() {
    return {HttpErrorKind::cancelled, "request cancelled"};
}

std::optional<HttpError> setup(Transfer& t, const HttpClientOptions& options,
                               const HttpRequest& request) {
    global_init();
    t.easy = curl_easy_init();
    if (!t.easy) return HttpError{HttpErrorKind::setup, "cannot create a libcurl handle"};
    t.max_body = request.max_body;
    t.on_body_piece = request.on_body_piece;
    t.head_only = request.head_only;
    t.follow_redirects = request.follow_redirects;
    t.may_use_tls = request.follow_redirects || request.url.rfind("https:", 0) == 0 ||
                    request.url.rfind("HTTPS:", 0) == 0;

    if (!has_web_scheme(request.url))
        return HttpError{HttpErrorKind::setup, "only http:// and https:// addresses are fetched"};
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos ||
            !header_text_ok(value))
            return HttpError{HttpErrorKind::setup, "invalid request header"};
        // "Name:" alone would remove the header; "Name;" sends it with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(t.header_list, line.c_str());
        if (!grown) return HttpError{HttpErrorKind::setup, "out of memory"};
        t.header_list = grown;
    }

    // With a port, the proxy must hold for every host: an empty no-proxy list also keeps
    // NO_PROXY in the environment from sending some requests direct. Without a port, the
    // empty proxy keeps libcurl from taking one from the environment.
    const std::string proxy =
        options.socks_port ? "socks5h://127.0.0.1:" + std::to_string(*options.socks_port) : "";
    curl_blob ca{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    // With OpenSSL, libcurl keeps the certificate store it read from the CA bundle in the
    // multi handle for the connections that follow, but only while no CA folder is named
    // beside the bundle. Debian's libcurl names its folder by default, so every TLS
    // connection read the whole bundle again: about 25 ms of the one driver thread each, and
    // the eight probes of a latency pass in flight together waited for one another's. The
    // bundle holds the folder's certificates. Schannel has no CA folder to leave out.
    const CURLcode no_ca_folder = curl_easy_setopt(t.easy, CURLOPT_CAPATH, nullptr);

    struct Setting {
        const char* what;
        CURLcode code;
    };
    const Setting settings[] = {
        {"error buffer", curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.error_buffer)},
        {"signals", curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L)},
        {"proxy", curl_easy_setopt(t.easy, CURLOPT_PROXY, proxy.c_str())},
        {"proxy", curl_easy_setopt(t.easy, CURLOPT_NOPROXY, "")},
        {"url", curl_easy_setopt(t.easy, CURLOPT_URL, request.url.c_str())},
        {"protocols", curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https")},
        {"protocols", curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "https")},
        {"redirects",
         curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L)},
        {"redirects", curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, 10L)},
        {"method", curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L)},
        {"connection", curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L)},
        {"connection", curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L)},
        {"tls", curl_easy_setopt(t.easy, CURLOPT_SSL_SESSIONID_CACHE, 0L)},
        {"tls", curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L)},
        {"tls", curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L)},
        // Schannel fails every handshake when a revocation server cannot be reached;
        // revoked certificates are still refused when it can.
        {"tls", curl_easy_setopt(t.easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_REVOKE_BEST_EFFORT))},
        {"ca",
         options.ca_pem.empty() ? CURLE_OK : curl_easy_setopt(t.easy, CURLOPT_CAINFO_BLOB, &ca)},
        {"ca", no_ca_folder == CURLE_NOT_BUILT_IN ? CURLE_OK : no_ca_folder},
        {"time-out", options.timeout
                         ? curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, clamp_ms(*options.timeout))
                         : CURLE_OK},
        {"time-out", options.connect_timeout ? curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS,
                                                                clamp_ms(*options.connect_timeout))
                                             : CURLE_OK},
        {"stall", options.stall_timeout
                      ? curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L)
                      : CURLE_OK},
        {"stall", options.stall_timeout
                      ? curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME,
                                         std::max(1L, long(options.stall_timeout->count())))
                      : CURLE_OK},
        {"user agent", options.user_agent ? curl_easy_setopt(t.easy, CURLOPT_USERAGENT,
                                                             options.user_agent->c_str())
                                          : CURLE_OK},
        {"headers", curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list)},
        {"callbacks", curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, on_header)},
        {"callbacks", curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t)},
        {"callbacks", curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body)},
        {"callbacks", curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t)},
        {"callbacks", options.socks_port
                          ? curl_easy_setopt(t.easy, CURLOPT_SOCKOPTFUNCTION, on_loopback_socket)
                          : CURLE_OK},
    };
    for (const auto& s : settings)
        if (s.code != CURLE_OK)
            return HttpError{HttpErrorKind::setup,
                             std::string(s.what) + ": " + curl_easy_strerror(s.code)};
    return std::nullopt;
}

Result<HttpResponse, HttpError> finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_at_head)) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<unsigned>(status);
        return std::move(t.response);
    }
    HttpError error;
    if (t.too_large) {
        error = {HttpErrorKind::too_large,
                 "response body larger than " + std::to_string(t.max_body) + " bytes"};
    } else {
        error = {kind_of(code), t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(code)};
    }
    if (t.head_complete && is_final_head(t)) {
        error.head = std::move(t.response);
        error.head->status = t.head_status;
        error.head->body.clear();
    }
    return error;
}

}  // namespace ombrel::http::detail
