#include "ombrel/common/service_protocol.h"

#include <gtest/gtest.h>

namespace ombrel::service {
namespace {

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
    for (const auto& c : cases)
        EXPECT_EQ(request_command(read_request(c.line)), c.command) << c.line;
}

TEST(ServiceProtocol, StartRecordReadsBackAsItWasWritten) {
    // What the client writes is what the service reads, before the service cleans it.
    StartParams sent{17808, true, {"B.Example.com.", "x", ""}, {"C:\\a b\\x.exe", "rel.exe"}};
    std::string line = message_line(start_request(sent));
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    auto read = read_start_request(read_request(line));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, sent);
    EXPECT_EQ(request_command(read_request(line)), "start");
}

TEST(ServiceProtocol, RepliesInTheirExactForm) {
    EXPECT_EQ(message_line(hello_reply()), "{\"ok\":true,\"version\":\"0.1.2\"}\n");
    EXPECT_EQ(message_line(status_reply(false, false, 0)),
              "{\"kill_switch\":false,\"ok\":true,\"running\":false,\"socks_port\":0}\n");
    EXPECT_EQ(message_line(status_reply(true, true, 17808)),
              "{\"kill_switch\":true,\"ok\":true,\"running\":true,\"socks_port\":17808}\n");
    EXPECT_EQ(message_line(ok_reply()), "{\"ok\":true}\n");
    EXPECT_EQ(message_line(error_reply("bad port")), "{\"error\":\"bad port\",\"ok\":false}\n");
    EXPECT_EQ(message_line(error_reply("write config: \"x\"\nÿ")),
              "{\"error\":\"write config: \\\"x\\\"\\nÿ\",\"ok\":false}\n");
}

}  // namespace
}  // namespace ombrel::service
