// The page transport over real loopback sockets: who is refused, commands answered exactly
// once, events in order, reconnects, and a slow page that holds up nobody else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "shell/page_server.h"
#include "shell/page_window.h"
#include "support/async.h"
#include "support/page_client.h"
#include "support/sandbox.h"

namespace ombrel::shell {
namespace {

using test::PageSocket;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture that starts a page server on loopback with a table of test commands, two thread pools
// and a window. Each test then connects with the page's own headers and cookie.
class PageTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        CommandTable commands;
        // "echo" resolves with the arguments it was given, so a reply's value shows which call it
        // answers.
        commands["echo"] = [](json::Value args, Reply reply) { reply.resolve(std::move(args)); };
        commands["fail"] = [](json::Value, Reply reply) { reply.reject("core_exited"); };
        // "drop" lets its Reply go unanswered; the exactly-once test expects the server to answer
        // "command ended without an answer" for it.
        commands["drop"] = [](json::Value, Reply) {};
        // "twice" answers three times, but only the first answer, value 1, is expected to reach
        // the page.
        commands["twice"] = [](json::Value, Reply reply) {
            reply.resolve(1);
            reply.resolve(2);
            reply.reject("three");
        };
        // "later" keeps its Reply in held_ under mutex_, so a test can answer it after the page
        // that asked has gone.
        commands["later"] = [this](json::Value, Reply reply) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(reply));
        };
        PageServerOptions options;
        options.assets = page_assets();
        options.dispatch = dispatch_table(std::move(commands));
        // Window work goes to main_'s executor, and the server gets window_ by raw pointer.
        // window_ is a member, so it is still alive when TearDown stops the server.
        options.main = main_.executor();
        options.window = &window_;
        // Log lines are collected under mutex_, the same lock a test takes when it scans them for
        // the secret.
        options.log = [this](std::string line) {
            std::lock_guard lock(mutex_);
            log_.push_back(std::move(line));
        };
        auto started = PageServer::start(io_.executor(), std::move(options));
        // If start fails, the assertion ends SetUp with the error text and server_ stays empty,
        // which TearDown checks for.
        ASSERT_TRUE(started) << started.error();
        server_ = *started;
        port_ = server_->port();
        cookie_ = test::page_cookie(port_, server_->page_url());
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            // Replies kept by "later" are released under the lock before the server is stopped.
            held_.clear();
        }
        if (server_) server_->stop();
    }

    // The only Host the server takes is the numeric loopback address with the port; "localhost"
    // and other names are among the refused cases.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The WebSocket test relies on the order of these headers: index 1 is the Origin and index 2
    // the cookie.
    Headers page() const { return test::page_headers(port_, cookie_); }

    // Sends a call and returns its reply, skipping events.
    json::Value call(PageSocket& socket, json::Value message) {
        // The id is read before sending so that the matching reply can be found. Events and
        // replies to other ids are read and dropped.
        std::int64_t id = message["id"];
        socket.send(message);
        for (;;) {
            auto reply = socket.receive();
            // An empty receive makes the call throw, so the test fails instead of waiting for
            // ever.
            if (!reply) throw std::runtime_error("no reply");
            if (reply->contains("id") && (*reply)["id"] == id) return *reply;
        }
    }

    // Members are destroyed in reverse order, so server_ is released before window_, main_ and
    // io_.
    test::IoThreads io_{2};
    test::IoThreads main_{4};
    PageWindow window_;
    std::shared_ptr<PageServer> server_;
    std::uint16_t port_ = 0;
    std::string cookie_;
    std::mutex mutex_;
    std::vector<Reply> held_;
    std::vector<std::string> log_;
};

// Each case lacks exactly one sign that the request is the page's own. All of them must get the
// same bare 403 body, with no CORS header and no cookie, so a refusal gives nothing away.
TEST_F(PageTransport, RefusesEveryRequestThatIsNotThePagesOwn) {
    // The port after ours stands for any other local page. Nothing needs to listen there, because
    // only the Origin header carries it.
    std::string other_page = "http://127.0.0.1:" + std::to_string(port_ + 1);
    struct Case {
        const char* what;
        std::string target;
        Headers headers;
    };
    // The wrong-cookie case keeps the cookie's name up to '=' and replaces the value with 64
    // zeros. The last case sends the real token path, but with another page's Origin.
    const std::vector<Case> cases = {
        {"no secret", "/index.html?x=1", {{"Host", host()}}},
        {"a wrong secret", "/?token=" + std::string(64, 'a'), {{"Host", host()}}},
        {"a wrong cookie", "/index.html", {{"Host", host()}, {"Cookie", cookie_.substr(0, cookie_.find('=') + 1) + std::string(64, '0')}}},
        {"no Host", "/", {{"Cookie", cookie_}}},
        {"a foreign Host (a rebound name)", "/", {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie_}}},
        {"localhost instead of the address", "/", {{"Host", "localhost:" + std::to_string(port_)}, {"Cookie", cookie_}}},
        {"another local page's origin", "/app.js", {{"Host", host()}, {"Origin", other_page}, {"Cookie", cookie_}}},
        {"a request from another site", "/app.js", {{"Host", host()}, {"Sec-Fetch-Site", "cross-site"}, {"Cookie", cookie_}}},
        {"a request from another local page", "/app.js", {{"Host", host()}, {"Sec-Fetch-Site", "same-site"}, {"Cookie", cookie_}}},
        {"the secret given to another page", server_->page_url().substr(server_->origin().size()),
         {{"Host", host()}, {"Origin", other_page}}},
    };
    for (const auto& c : cases) {
        auto res = test::page_request(port_, "GET", c.target, c.headers);
        // c.what labels the case that failed.
        EXPECT_EQ(res.status, 403u) << c.what;
        EXPECT_EQ(res.body, "forbidden") << c.what;
        EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << c.what;
        EXPECT_FALSE(res.header("Set-Cookie")) << c.what;
    }
}

// The window opens at the bare origin before it has the secret: it gets an empty page, not a
// refusal, and nothing of the page or the secret comes with it.
TEST_F(PageTransport, TheBareOriginWithoutTheSecretIsAnEmptyPage) {
    // "Sec-Fetch-Site: none" is what a browser sends for a navigation it starts itself. With it,
    // the bare origin gives a blank page with no script and without the "ombrelHost" marker the
    // real page carries.
    auto blank = test::page_request(port_, "GET", "/", {{"Host", host()}, {"Sec-Fetch-Site", "none"}});
    EXPECT_EQ(blank.status, 200u);
    EXPECT_EQ(blank.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(blank.header("Cache-Control"), "no-store");
    EXPECT_EQ(blank.body.find("ombrelHost"), std::string::npos);
    EXPECT_EQ(blank.body.find("<script"), std::string::npos);
    EXPECT_FALSE(blank.header("Set-Cookie"));
    EXPECT_FALSE(blank.header("Access-Control-Allow-Origin"));
    // The empty page is given only to GET; a POST to the bare origin without the secret is
    // refused.
    EXPECT_EQ(test::page_request(port_, "POST", "/", {{"Host", host()}}).status, 403u);
}

TEST_F(PageTransport, TheSecretInTheFirstUrlBecomesAStrictHttpOnlyCookie) {
    // The target is the path and query of page_url, that is, everything after the origin.
    std::string target = server_->page_url().substr(server_->origin().size());
    auto first = test::page_request(port_, "GET", target, {{"Host", host()}, {"Sec-Fetch-Site", "none"}});
    // The token URL is answered with a 303 to "/", and the secret is set as a cookie flagged
    // HttpOnly and SameSite=Strict.
    EXPECT_EQ(first.status, 303u);
    EXPECT_EQ(first.header("Location"), "/");
    auto cookie = first.header("Set-Cookie").value_or("");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    // This follow-up uses the fixture's cookie_ and gets the full page, which carries
    // "ombrelHost".
    auto page = test::page_request(port_, "GET", "/", {{"Host", host()}, {"Cookie", cookie_}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(page.header("Access-Control-Allow-Origin"));
    EXPECT_NE(page.body.find("ombrelHost"), std::string::npos);

    // The secret reaches no log line.
    std::string secret = server_->page_url().substr(server_->page_url().find("token=") + 6);
    std::lock_guard lock(mutex_);
    // This check prevents an empty log from passing the test: the server must have logged
    // something for the scan to mean anything.
    ASSERT_FALSE(log_.empty());
    for (const auto& line : log_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(PageTransport, WebSocketNeedsThePagesOriginAndCookie) {
    // Each variant changes one header of the page's set: the Origin is set to another port, or the
    // Origin is dropped, or the cookie is dropped.
    Headers foreign_origin = page();
    foreign_origin[1].second = "http://127.0.0.1:" + std::to_string(port_ + 1);
    Headers no_origin = {page()[0], page()[2]};
    Headers no_cookie = {page()[0], page()[1]};
    for (const Headers& headers : {foreign_origin, no_origin, no_cookie})
        EXPECT_ANY_THROW(PageSocket(port_, headers));
    // With all three headers the socket works end to end, shown by an echo call.
    PageSocket ok(port_, page());
    EXPECT_EQ(call(ok, {{"id", 1}, {"op", "invoke"}, {"name", "echo"}, {"args", {{"a", 1}}}})["value"],
              (json::Value{{"a", 1}}));
}

// The sockets of this process that the transport accepted at the port (bound there, with a
// peer: not the listener, not a client's end), each with whether it sends without delay.
std::vector<bool> accepted_sockets_without_delay(std::uint16_t port) {
    std::vector<bool> found;
    // The server runs in this process, so its accepted sockets appear among this process's own
    // descriptors. Each entry name is a descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // getsockname fails for descriptors that are not sockets, and a local port other than the
        // server's rules out client ends. getpeername fails on the unconnected listener. This
        // leaves only the accepted sockets.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        int on = 0;
        socklen_t on_size = sizeof on;
        // A nonzero TCP_NODELAY means Nagle's delay is off for that socket.
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_size) == 0) found.push_back(on != 0);
    }
    return found;
}

// The page sends calls together and gets small replies: with Nagle's delay each reply after
// the first would wait for the page's delayed acknowledgement of the one before. Both the
// page's HTTP connections and its WebSocket send without it.
TEST_F(PageTransport, EveryAcceptedConnectionSendsWithoutDelay) {
    // An HTTP connection that stays open beside a WebSocket gives at least two accepted sockets at
    // the same time.
    test::PageConnection assets(port_);
    EXPECT_EQ(assets.request("GET", "/app.js", page()).status, 200u);
    PageSocket socket(port_, page());
    EXPECT_EQ(call(socket, {{"id", 1}, {"op", "invoke"}, {"name", "echo"}})["ok"], true);
    // Both have been answered, so both are past the accept; the fixture's first request may
    // still be open beside them.
    auto accepted = accepted_sockets_without_delay(port_);
    EXPECT_GE(accepted.size(), 2u);
    // A single accepted socket with the delay on fails the test.
    for (bool without_delay : accepted) EXPECT_TRUE(without_delay) << "an accepted socket sends with Nagle's delay";
}

TEST_F(PageTransport, EveryCallIsAnsweredExactlyOnce) {
    PageSocket socket(port_, page());
    struct Case {
        json::Value message;
        json::Value reply;
    };
    // Each message is paired with its one exact reply. Case 5 expects only the first of "twice"'s
    // answers. Case 10 reads back the text written by case 9, so the order of cases matters. The
    // name in case 12 is 512 KiB long and comes back as kMaxEchoedName characters plus an
    // ellipsis.
    const std::vector<Case> cases = {
        {{{"id", 1}, {"op", "invoke"}, {"name", "echo"}}, {{"id", 1}, {"ok", true}, {"value", json::Value::object()}}},
        {{{"id", 2}, {"op", "invoke"}, {"name", "fail"}}, {{"id", 2}, {"ok", false}, {"error", "core_exited"}}},
        {{{"id", 3}, {"op", "invoke"}, {"name", "nope"}}, {{"id", 3}, {"ok", false}, {"error", "unknown command: nope"}}},
        {{{"id", 4}, {"op", "invoke"}, {"name", "drop"}}, {{"id", 4}, {"ok", false}, {"error", "command ended without an answer"}}},
        {{{"id", 5}, {"op", "invoke"}, {"name", "twice"}}, {{"id", 5}, {"ok", true}, {"value", 1}}},
        {{{"id", 6}, {"op", "window.close"}}, {{"id", 6}, {"ok", false}, {"error", "not allowed: window.close"}}},
        {{{"id", 7}, {"op", "window.hide"}}, {{"id", 7}, {"ok", false}, {"error", "not allowed: window.hide"}}},
        {{{"id", 8}, {"op", "opener.openUrl"}, {"url", "file:///etc/passwd"}}, {{"id", 8}, {"ok", false}, {"error", "url not allowed"}}},
        {{{"id", 9}, {"op", "clipboard.writeText"}, {"text", "copied"}}, {{"id", 9}, {"ok", true}, {"value", nullptr}}},
        {{{"id", 10}, {"op", "clipboard.readText"}}, {{"id", 10}, {"ok", true}, {"value", "copied"}}},
        {{{"id", 11}, {"op", "window.isVisible"}}, {{"id", 11}, {"ok", true}, {"value", true}}},
        // Names echoed in an error come back cut short, however long they were.
        {{{"id", 12}, {"op", "invoke"}, {"name", std::string(512 * 1024, 'n')}},
         {{"id", 12}, {"ok", false}, {"error", "unknown command: " + std::string(kMaxEchoedName, 'n') + "…"}}},
        {{{"id", 13}, {"op", std::string(100000, 'o')}},
         {{"id", 13}, {"ok", false}, {"error", "not allowed: " + std::string(kMaxEchoedName, 'o') + "…"}}},
    };
    // Calls go one at a time, each waiting for its reply before the next is sent.
    for (const auto& c : cases) EXPECT_EQ(call(socket, c.message), c.reply) << c.message;
    // No second answer follows any of them.
    EXPECT_FALSE(socket.receive(std::chrono::milliseconds(300)));
}

// The strict reader refuses these, but each names its id before the fault: the call is
// answered rather than left pending for ever. Without a readable id there is no one to answer.
TEST_F(PageTransport, AMessageWithAReadableIdIsAnsweredEvenWhenTheRestIsNot) {
    // Each text is refused as "bad message", but it holds an integer id placed before the fault.
    // Ids run from 1 to 7 in case order, so i + 1 is the expected id. Case 7 shows the id is still
    // found after nested members.
    PageSocket socket(port_, page());
    struct Case {
        const char* what;
        std::string text;
        bool binary;
    };
    const std::vector<Case> cases = {
        {"a lone surrogate", R"({"id":1,"op":"clipboard.writeText","text":"\ud800"})", false},
        {"cut short", R"({"id":2,"op":"invoke","name":)", false},
        {"a key twice", R"({"id":3,"op":"invoke","name":"echo","name":"fail"})", false},
        {"nested too deep", R"({"id":4,"op":"invoke","name":"echo","args":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
        {"something after the message", R"({"id":5,"op":"invoke","name":"echo"} {})", false},
        {"a binary frame", R"({"id":6,"op":"invoke","name":"echo"})", true},
        {"the id after other members", R"({"op":"invoke","args":{"a":[1,{"b":2}]},"id":7,"name":"\ud800"})", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        socket.send_raw(cases[i].text, cases[i].binary);
        auto reply = socket.receive();
        ASSERT_TRUE(reply) << cases[i].what;
        EXPECT_EQ(*reply, (json::Value{{"id", i + 1}, {"ok", false}, {"error", "bad message"}})) << cases[i].what;
    }
    // None of these has an id the server can answer: text that is not an object, no id, a string
    // id, a fractional id, and an id placed after the fault.
    for (const char* unanswerable : {"not json", "[1,2]", R"({"op":"invoke","name":"echo"})",
                                     R"({"id":"8","op":"invoke","name":"echo"})", R"({"id":8.5})",
                                     R"({"text":"\ud800","id":8})"})
        socket.send_raw(unanswerable);
    // No reply may come for the texts above, so the next message must be the answer to id 9. This
    // also shows the socket still works.
    socket.send({{"id", 9}, {"op", "invoke"}, {"name", "echo"}});
    EXPECT_EQ(socket.receive().value_or(nullptr), (json::Value{{"id", 9}, {"ok", true}, {"value", json::Value::object()}}));
}

TEST_F(PageTransport, ASecondHostIsABadRequest) {
    // A duplicate Host gives a 400 in either order, even when both values are the allowed one.
    for (const Headers& headers : {Headers{{"Host", host()}, {"Host", "evil.example"}, {"Cookie", cookie_}},
                                   Headers{{"Host", "evil.example"}, {"Host", host()}, {"Cookie", cookie_}},
                                   Headers{{"Host", host()}, {"Host", host()}, {"Cookie", cookie_}}}) {
        auto res = test::page_request(port_, "GET", "/", headers);
        // The second Host value labels the case.
        EXPECT_EQ(res.status, 400u) << headers[1].second;
        EXPECT_EQ(res.body, "bad request");
        EXPECT_FALSE(res.header("Set-Cookie"));
    }
}

// Any local program can connect; only so many connections that have not shown the secret
// stay, the oldest going first, and the page's own are not among them.
TEST_F(PageTransport, ConnectionsWithoutTheSecretAreFewAndTheOldestGoesFirst) {
    std::vector<test::RawConnection> idle;
    // Fill the allowance of unproven connections with raw connections that send nothing.
    for (std::size_t i = 0; i < kMaxUnprovenConnections; ++i) idle.emplace_back(port_);
    // The newest idle connection starts a request but never ends its headers. Its half-sent
    // request does not count as proof.
    idle.back().send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");  // headers never finished
    // The page's socket proves itself with the cookie. One more connection over the limit ends
    // idle.front(), the oldest.
    PageSocket socket(port_, page());  // one more connection: the oldest idle one goes
    EXPECT_TRUE(idle.front().closed_within(std::chrono::seconds(10)));
    // idle[1] must stay open, because only one connection was ended.
    EXPECT_FALSE(idle[1].closed_within(std::chrono::milliseconds(300)));

    std::vector<test::RawConnection> more;
    // Twice the limit in new connections must push out the whole first batch, including the
    // half-sent one.
    for (std::size_t i = 0; i < 2 * kMaxUnprovenConnections; ++i) more.emplace_back(port_);
    for (auto& connection : idle) EXPECT_TRUE(connection.closed_within(std::chrono::seconds(10)));
    // After all of that, the page's own WebSocket still answers and a fresh proven HTTP request is
    // still served.
    EXPECT_EQ(call(socket, {{"id", 1}, {"op", "invoke"}, {"name", "echo"}, {"args", 1}})["value"], 1);
    EXPECT_EQ(test::page_request(port_, "GET", "/app.js", page()).status, 200u);
}

TEST_F(PageTransport, ANewPageEndsTheOldestWhenThereAreMany) {
    std::vector<std::unique_ptr<PageSocket>> pages;
    // Fill the limit with pages, each listening to "state" and waiting for the reply, so that each
    // is set up before the next one connects.
    for (std::size_t i = 0; i < kMaxPages; ++i) {
        pages.push_back(std::make_unique<PageSocket>(port_, page()));
        call(*pages.back(), {{"id", 1}, {"op", "listen"}, {"event", "state"}});
    }
    // One page over kMaxPages closes the oldest, and the count stays at the limit.
    PageSocket newest(port_, page());
    EXPECT_TRUE(pages.front()->closed_within(std::chrono::seconds(10)));
    EXPECT_EQ(server_->pages(), kMaxPages);
    server_->emit("state", 1);
    // Pages 1 to kMaxPages - 1 remain and each still gets the event.
    for (std::size_t i = 1; i < kMaxPages; ++i)
        EXPECT_EQ(pages[i]->receive().value_or(nullptr), (json::Value{{"event", "state"}, {"payload", 1}}));
    EXPECT_EQ(call(newest, {{"id", 1}, {"op", "invoke"}, {"name", "echo"}, {"args", 2}})["value"], 2);
}

TEST_F(PageTransport, AThousandConcurrentCallsGetOneAnswerEach) {
    constexpr int kCalls = 1000;
    PageSocket socket(port_, page());
    // All 1000 calls are sent before any reply is read. No order of replies is assumed, and the
    // map counts the replies for each id.
    for (int i = 0; i < kCalls; ++i)
        socket.send({{"id", i}, {"op", "invoke"}, {"name", "echo"}, {"args", {{"n", i}}}});
    std::map<std::int64_t, int> answers;
    for (int i = 0; i < kCalls; ++i) {
        auto reply = socket.receive();
        ASSERT_TRUE(reply) << "after " << i << " replies";
        std::int64_t id = (*reply)["id"];
        // echo returns its arguments, so n must equal the reply's id.
        EXPECT_EQ((*reply)["value"]["n"], id);
        ++answers[id];
    }
    // Exactly 1000 distinct ids must be seen, each answered once, and nothing may follow.
    EXPECT_EQ(answers.size(), std::size_t{kCalls});
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
    EXPECT_FALSE(socket.receive(std::chrono::milliseconds(300)));
}

TEST_F(PageTransport, EventsReachEachListenerInTheOrderTheyWereEmitted) {
    // a listens only to "stats"; b listens to both "stats" and "state".
    PageSocket a(port_, page());
    PageSocket b(port_, page());
    call(a, {{"id", 1}, {"op", "listen"}, {"event", "stats"}});
    call(b, {{"id", 1}, {"op", "listen"}, {"event", "stats"}});
    call(b, {{"id", 2}, {"op", "listen"}, {"event", "state"}});
    constexpr int kEvents = 2000;
    // Events are emitted on a separate thread while this thread reads them. a is drained fully
    // before b.
    std::thread emitter([&] {
        for (int i = 0; i < kEvents; ++i) {
            server_->emit("stats", i);
            // A "state" event follows "stats" i for i = 0, 100, …, 1900, which is 20 in all.
            if (i % 100 == 0) server_->emit("state", i);
        }
    });
    int next_a = 0, next_b = 0, states = 0;
    while (next_a < kEvents) {
        auto e = a.receive();
        ASSERT_TRUE(e);
        ASSERT_EQ((*e)["event"], "stats");  // a never listened to "state"
        ASSERT_EQ((*e)["payload"], next_a++);
    }
    while (next_b < kEvents) {
        auto e = b.receive();
        ASSERT_TRUE(e);
        if ((*e)["event"] == "state") {
            // After "stats" 100 is read, next_b is 101, so the "state" event that follows must
            // carry 100, which is next_b - 1.
            EXPECT_EQ((*e)["payload"], next_b - 1);  // right after the stats event it followed
            ++states;
            continue;
        }
        ASSERT_EQ((*e)["payload"], next_b++);
    }
    emitter.join();
    EXPECT_EQ(states, kEvents / 100);

    // After unlisten, a "stats" event must not reach a within 300 ms.
    call(a, {{"id", 2}, {"op", "unlisten"}, {"event", "stats"}});
    server_->emit("stats", -1);
    EXPECT_FALSE(a.receive(std::chrono::milliseconds(300)));
}

TEST_F(PageTransport, AReloadGetsAFreshConnectionAndAnswersForTheOldOneAreDropped) {
    // The first page listens and then starts a "later" call, which is held open.
    auto first = std::make_unique<PageSocket>(port_, page());
    call(*first, {{"id", 1}, {"op", "listen"}, {"event", "state"}});
    first->send({{"id", 2}, {"op", "invoke"}, {"name", "later"}});
    // Wait until the command has stored the Reply, so the call is still pending when the page goes
    // away.
    ASSERT_TRUE(test::wait_for([&] {
        std::lock_guard lock(mutex_);
        return held_.size() == 1;
    }));
    first.reset();  // the page reloads
    // With no pages left the window reports itself hidden; once a page returns it reports itself
    // visible again.
    ASSERT_TRUE(test::wait_for([&] { return server_->pages() == 0; }));
    EXPECT_TRUE(test::wait_for([&] { return !window_.is_visible().value(); }));

    PageSocket second(port_, page());
    ASSERT_TRUE(test::wait_for([&] { return server_->pages() == 1; }));
    EXPECT_TRUE(test::wait_for([&] { return window_.is_visible().value(); }));
    {
        std::lock_guard lock(mutex_);
        // This answer belongs to the page that has gone. The second page's next unmatched message
        // is expected to be the state event.
        held_.front().resolve("too late");  // the old page has gone
    }
    // This event is emitted before the new page listens, so the first event the new page gets must
    // carry payload 2.
    server_->emit("state", 1);  // the new page has not listened yet
    call(second, {{"id", 1}, {"op", "listen"}, {"event", "state"}});
    server_->emit("state", 2);
    auto event = second.receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (json::Value{{"event", "state"}, {"payload", 2}}));
}

// The bound is in bytes: forty large events are far fewer messages than the count bound.
TEST_F(PageTransport, APageThatReadsNothingIsEndedPastItsBacklogInBytes) {
    PageSocket stuck(port_, page());
    // Both pages listen to "stats", but only the reading page ever reads.
    PageSocket reading(port_, page());
    call(stuck, {{"id", 1}, {"op", "listen"}, {"event", "stats"}});
    call(reading, {{"id", 1}, {"op", "listen"}, {"event", "stats"}});
    // Each event carries 1 MiB of filler, so 40 events come to about 40 MiB.
    const std::string large(1 << 20, 'x');
    constexpr int kEvents = 40;
    // The reading page reads each event before the next one is emitted, which keeps its own
    // backlog near empty.
    for (int i = 0; i < kEvents; ++i) {
        server_->emit("stats", {{"n", i}, {"filler", large}});
        auto e = reading.receive();
        ASSERT_TRUE(e) << "event " << i;
        ASSERT_EQ((*e)["payload"]["n"], i);
    }
    // The server must close the stuck page, leaving one page.
    EXPECT_TRUE(stuck.closed_within(std::chrono::seconds(10)));
    EXPECT_TRUE(test::wait_for([&] { return server_->pages() == 1; }));
}

TEST_F(PageTransport, ASlowPageDoesNotHoldUpTheOthers) {
    PageSocket slow(port_, page());
    PageSocket quick(port_, page());
    call(slow, {{"id", 1}, {"op", "listen"}, {"event", "stats"}});
    call(quick, {{"id", 1}, {"op", "listen"}, {"event", "stats"}});
    // The slow page reads nothing from here on; its socket buffers fill after a few megabytes,
    // far short of the 40 MB sent. The quick page keeps up, a few megabytes at a time.
    const std::string filler(4096, 'x');
    constexpr int kEvents = 10000, kBatch = 1000;
    // Each batch of 1000 events, about 4 MB, is emitted and then read back in order. If emit
    // waited on the slow page's full socket, the quick page's receive would fail.
    for (int batch = 0; batch < kEvents; batch += kBatch) {
        for (int i = batch; i < batch + kBatch; ++i) server_->emit("stats", {{"n", i}, {"filler", filler}});
        for (int i = batch; i < batch + kBatch; ++i) {
            auto e = quick.receive();
            ASSERT_TRUE(e) << "event " << i << " held up";
            ASSERT_EQ((*e)["payload"]["n"], i);
        }
    }
}

// What the server hands the main executor for the window (here a main executor that stands
// still until the end) must not reach a window that was taken away or outlived its server's
// stop meanwhile: the owner destroys the window right after.
TEST(PageTransportWindow, AWindowTakenAwayOrStoppedIsNotUsedAfterwards) {
    struct CountingWindow : PageWindow {
        // Counts pages_changed calls, each of which reaches the window through the main executor.
        void pages_changed(std::size_t connected) override {
            ++changes;
            PageWindow::pages_changed(connected);
        }
        std::atomic<int> changes{0};
    };
    // The same scenario runs twice: once the window is taken away with set_window(nullptr), and
    // once the server is stopped.
    for (bool by_stop : {false, true}) {
        test::IoThreads io{1};
        // This io_context is not run until later, so any window work posted to it waits there.
        boost::asio::io_context main;
        CountingWindow window;
        PageServerOptions options;
        options.assets = page_assets();
        options.dispatch = dispatch_table({});
        options.main = main.get_executor();
        options.window = &window;
        auto started = PageServer::start(io.executor(), std::move(options));
        ASSERT_TRUE(started) << started.error();
        auto server = *started;
        const auto port = server->port();
        {
            // The page connects and then disconnects when the scope ends, which queues page-count
            // changes on the main context that has not run yet.
            PageSocket page(port, test::page_headers(port, test::page_cookie(port, server->page_url())));
            ASSERT_TRUE(test::wait_for([&] { return server->pages() == 1; }));
        }
        ASSERT_TRUE(test::wait_for([&] { return server->pages() == 0; }));
        if (by_stop) server->stop();
        else server->set_window(nullptr);
        // run() now carries out the queued window work, none of which may reach the window, so
        // changes must stay 0.
        main.run();
        EXPECT_EQ(window.changes, 0) << (by_stop ? "stopped" : "taken away");
        // The server is stopped in both cases before io, main and window go out of scope at the
        // end of the loop pass.
        server->stop();
    }
}

}  // namespace
}  // namespace ombrel::shell
