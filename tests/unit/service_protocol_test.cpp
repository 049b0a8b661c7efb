/*
 * Tests the request and reply layer on its own, with no pipe: read_request turns one line into a
 * JSON value that keeps only the members requests read, request_command takes the command out of
 * that value, and read_start_request and tunnel_member read a start's fields. The builders
 * (start_request, stop_request and the replies) must give exact compact text, and message_line
 * adds the final newline. The helpers nested, members and elements build the long or deep lines
 * the bounds are checked with.
 */
#include "ombrel/common/service_protocol.h"

#include <gtest/gtest.h>

namespace ombrel::service {
namespace {

// The "x" member holds levels - 1 nested arrays, so with the outer object the document is levels
// deep: nested(127) is still read and nested(128) is not. levels must be at least 1, since levels
// - 1 sizes a std::string.
std::string nested(int levels) {
    return "{\"cmd\":\"hello\",\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
}

TEST(ServiceProtocol, RequestLinesAndTheirCommands) {
    struct Case {
        std::string line, command;
    } cases[] = {
        {"{\"cmd\":\"hello\"}", "hello"},
        {" \t{\"cmd\":\"status\",\"unused\":[1,{}]}\r ", "status"},  // white space, CR too
        {"", ""},
        {"hello", ""},
        {"[\"hello\"]", ""},
        {"{\"cmd\":1}", ""},
        {"{\"cmd\":null}", ""},
        {"{\"command\":\"hello\"}", ""},
        {"{\"cmd\":\"hello\"} {}", ""},                // something after the document
        {"{\"cmd\":\"hello\",\"cmd\":\"stop\"}", ""},  // a key given twice
        {"{\"cmd\":\"HELLO\"}", "HELLO"},              // compared later, exactly
        {nested(127), "hello"},
        {nested(128), ""},
    };
    // Every case goes through read_request and then request_command, so a line that fails to parse
    // and a line without a string "cmd" both give an empty command.
    for (const auto& c : cases)
        EXPECT_EQ(request_command(read_request(c.line)), c.command) << c.line;
}

// Members = n unused members of the given value text, "x0" to "x{n-1}".
std::string members(std::size_t n, const std::string& value) {
    std::string out;
    // Each member starts with its comma, so the string goes straight after the "cmd" member with
    // no separator of its own.
    for (std::size_t i = 0; i < n; ++i) out += ",\"x" + std::to_string(i) + "\":" + value;
    return out;
}

// Joins n copies with commas and adds no brackets; n of zero gives nothing.
std::string elements(std::size_t n, const std::string& element) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + element;
    return out;
}

TEST(ServiceProtocol, RequestKeepsOnlyWhatTheRequestsRead) {
    struct Case {
        std::string line, kept;  // the line, and what is kept of it (compact JSON)
    } cases[] = {
        {"{\"cmd\":\"hello\"" + members(100000, "0") + "}", R"({"cmd":"hello"})"},
        {"{\"cmd\":\"hello\"" + members(1000, "{\"a\":[1,{\"b\":null}]}") + "}",
         R"({"cmd":"hello"})"},
        {R"({"x":1,"x":2,"cmd":"stop"})", R"({"cmd":"stop"})"},  // unused twice: not looked at
        {R"({"cmd":{"a":1},"socks_port":[1080],"kill_switch":"true"})",
         R"({"cmd":null,"kill_switch":"true","socks_port":null})"},
        {R"({"socks_port":1080.5,"kill_switch":true,"direct_apps":"C:\\x.exe"})",
         R"({"direct_apps":"C:\\x.exe","kill_switch":true,"socks_port":1080.5})"},
        {R"({"direct_domains":["a.com",7,{"b":[1]},null,"c.com"]})",
         R"({"direct_domains":["a.com",null,null,null,"c.com"]})"},
        {"{\"direct_domains\":[" + elements(600, "\"a.com\"") + "],\"direct_apps\":[" +
             elements(20, "\"C:\\\\x.exe\"") + "]}",
         "{\"direct_apps\":[" + elements(8, "\"C:\\\\x.exe\"") + "],\"direct_domains\":[" +
             elements(512, "\"a.com\"") + "]}"},
        // What would make the whole line null still does, wherever it stands.
        {"{\"cmd\":\"hello\",\"x\":[\"\\ud800\"]}", "null"},
        {"{\"cmd\":\"hello\",\"x\":[1,]}", "null"},
        {"{\"cmd\":\"hello\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "null"},
    };
    // The kept value is never longer than its line in compact form, so a huge line keeps little.
    // For example, 600 domains become 512 and 20 apps become 8. 127 '[' inside the object make 128
    // levels, and that line is null as a whole.
    for (const auto& c : cases) {
        const auto kept = read_request(c.line);
        EXPECT_EQ(json::to_compact(kept), c.kept) << c.line.substr(0, 80);
        EXPECT_LE(json::to_compact(kept).size(), c.line.size());
    }
}

TEST(ServiceProtocol, StartRecordReadsBackAsItWasWritten) {
    // What the client writes is what the service reads, before the service cleans it.
    StartParams sent{17808, true, {"B.Example.com.", "x", ""}, {"C:\\a b\\x.exe", "rel.exe"}};
    // message_line ends the record with '\n', and read_request takes a line without its end, so
    // the newline is dropped first.
    std::string line = message_line(start_request(sent));
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    auto read = read_start_request(read_request(line));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, sent);
    EXPECT_EQ(request_command(read_request(line)), "start");

    // A name goes with the start when it is one; the service reads it back.
    const json::Value named = read_request(json::to_compact(start_request(sent, "f00d-7")));
    EXPECT_EQ(tunnel_member(named), "f00d-7");
    EXPECT_EQ(read_start_request(named).value(), sent);
    // An empty string, one with a space and 65 letters each fail as a name, so start_request
    // writes no "tunnel" member for them.
    for (const std::string& not_a_name : {std::string(), std::string("a b"), std::string(65, 'n')})
        EXPECT_FALSE(start_request(sent, not_a_name).contains("tunnel")) << not_a_name;
    EXPECT_EQ(json::to_compact(stop_request("f00d-7")), R"({"cmd":"stop","tunnel":"f00d-7"})");
    EXPECT_EQ(json::to_compact(stop_request()), R"({"cmd":"stop"})");

    // Elements the service never reads are not written.
    StartParams many{17808, false, std::vector<std::string>(600, "a.com"),
                     std::vector<std::string>(20, "C:\\x.exe")};
    // start_request itself writes only the first 512 domains and first 8 apps, the counts the
    // service reads.
    auto written = read_start_request(read_request(json::to_compact(start_request(many))));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->direct_domains, std::vector<std::string>(512, "a.com"));
    EXPECT_EQ(written->direct_apps, std::vector<std::string>(8, "C:\\x.exe"));
}

TEST(ServiceProtocol, AStartLeavesOutElementsLongerThanTheirBound) {
    // At the bound, and one byte beyond it, as each element is written.
    const std::string domain(kMaxDirectDomainJson - 2, 'd');
    const std::string app(kMaxDirectAppJson - 2, 'p');
    StartParams sent{17808, false, {domain + "d", domain}, {app + "p", app}};
    auto written = read_start_request(read_request(json::to_compact(start_request(sent))));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->direct_domains, std::vector<std::string>{domain});
    EXPECT_EQ(written->direct_apps, std::vector<std::string>{app});
}

TEST(ServiceProtocol, RepliesInTheirExactForm) {
    // Replies are compact, with keys in sorted order, as status shows: kill_switch, ok, running,
    // socks_port.
    EXPECT_EQ(message_line(hello_reply()), "{\"ok\":true,\"version\":\"0.1.2\"}\n");
    EXPECT_EQ(message_line(status_reply(false, false, 0)),
              "{\"kill_switch\":false,\"ok\":true,\"running\":false,\"socks_port\":0}\n");
    EXPECT_EQ(message_line(status_reply(true, true, 17808)),
              "{\"kill_switch\":true,\"ok\":true,\"running\":true,\"socks_port\":17808}\n");
    EXPECT_EQ(message_line(ok_reply()), "{\"ok\":true}\n");
    EXPECT_EQ(message_line(status_reply(true, true, 17808, "f00d-7")),
              "{\"kill_switch\":true,\"ok\":true,\"running\":true,\"socks_port\":17808,"
              "\"tunnel\":\"f00d-7\"}\n");
    EXPECT_EQ(message_line(named_stop_reply(false)), "{\"ok\":true,\"stopped\":false}\n");
    EXPECT_EQ(message_line(error_reply("bad port")), "{\"error\":\"bad port\",\"ok\":false}\n");
    // Quotes and the newline in the error text are escaped, and the non-ASCII 'ÿ' is written as it
    // is.
    EXPECT_EQ(message_line(error_reply("write config: \"x\"\nÿ")),
              "{\"error\":\"write config: \\\"x\\\"\\nÿ\",\"ok\":false}\n");
}

}  // namespace
}  // namespace ombrel::service
