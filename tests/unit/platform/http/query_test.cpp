#include "platform/http/query.h"
#include "platform/http/request.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vellorin::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(QueryDecoding, Components) {
    const std::pair<std::string, std::string> rows[] = {
        {"a+b", "a b"},   {"%41%62", "Ab"}, {"%2B", "+"},  // an encoded plus is a plus, not a space
        {"%zz", "%zz"},                                    // not an escape: kept as written
        {"%4", "%4"},                                      // cut short at the end
        {"100%", "100%"}, {"%%41", "%A"},   {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const auto& [in, out] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(decode_query_component(in), out);
    }
}

// The router's view of a query, which the shared decoder must keep exactly as Boost.URL gave it.
TEST(QueryDecoding, RequestTargets) {
    struct Row {
        const char* target;
        bool ok;
        Pairs query;
    };
    const Row rows[] = {
        {"/a", true, {}},
        {"/a?", true, {{"", ""}}},
        {"/a?x&", true, {{"x", ""}, {"", ""}}},
        {"/a?x&&y=1", true, {{"x", ""}, {"", ""}, {"y", "1"}}},
        {"/a?=v", true, {{"", "v"}}},
        {"/a?a=b=c", true, {{"a", "b=c"}}},
        {"/a?a+b=c+d&%41=%2b", true, {{"a b", "c d"}, {"A", "+"}}},
        {"/a?x=%zz", false, {}},  // the router refuses what the engine keeps
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        Request req;
        req.target = row.target;
        ASSERT_EQ(parse_request_target(req), row.ok);
        if (row.ok) {
            EXPECT_EQ(req.query, row.query);
        }
    }
}

// Plain targets take a shortcut past the URL grammar; every answer must still be the grammar's.
TEST(RequestTarget, PathsAsTheGrammarReadsThem) {
    const std::string targets[] = {
        "/",
        "//",
        "/api/file/im_1.png",
        "/a/./b/../c",
        "/a+b",
        "/-._~!$&'()*+,;=:@",
        "/%41%2Fb",  // escapes: decoded, a slash included
        "/a?x=1",
        "/a b",
        "/caf\xc3\xa9",
        "/a\x01",
        "*",
        "a/b",
        "",
        std::string("/a\0b", 4),
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        Request req;
        req.target = target;
        auto parsed = boost::urls::parse_origin_form(target);
        ASSERT_EQ(parse_request_target(req), parsed.has_value());
        if (parsed) {
            std::string path = parsed->path();
            EXPECT_EQ(req.path, path.empty() ? "/" : path);
        }
    }
}

}  // namespace
}  // namespace vellorin::http
