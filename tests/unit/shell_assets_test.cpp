// The asset table and how a request path finds its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/assets.h"
#include "support/sandbox.h"

namespace ombrel::shell {
namespace {

TEST(Assets, LookupFollowsThePathThenHtmlThenIndex) {
    // A small table sorted by key, as the generator writes it.
    const Asset table[] = {
        {"/a.html", "A", 1},      {"/b", "B", 1},          {"/b.html", "B2", 2},
        {"/c/index.html", "C", 1}, {"/index.html", "I", 1}, {"/x y.js", "S", 1},
    };
    struct Case {
        const char* request;
        const char* key;  // nullptr: not found
    };
    const Case cases[] = {
        {"/", "/index.html"},         {"", "/index.html"},       {"/index.html", "/index.html"},
        {"/a", "/a.html"},            {"/a.html", "/a.html"},    {"/b", "/b"},
        {"/c", "/c/index.html"},      {"/c/", "/c/index.html"},  {"/x%20y.js", "/x y.js"},
        {"/%61.html", "/a.html"},     {"/A.html", nullptr},      {"/../index.html", nullptr},
        {"/c/index", "/c/index.html"}, {"/d", nullptr},
    };
    for (const auto& c : cases) {
        auto found = resolve_asset(table, c.request);
        if (c.key) {
            ASSERT_TRUE(found) << c.request;
            EXPECT_EQ((*found)->key, c.key) << c.request;
        } else {
            EXPECT_FALSE(found) << c.request;
        }
    }
    EXPECT_EQ(resolve_asset(table, "/flags/zz.svg").error(), "asset not found: /flags/zz.svg");
    EXPECT_EQ(resolve_asset(table, "/fl%61gs/zz.svg/").error(), "asset not found: /flags/zz.svg");
}

TEST(Assets, ContentTypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},  {"/app.js", "text/javascript; charset=utf-8"},
        {"/fonts/fonts.css", "text/css; charset=utf-8"}, {"/flags/de.svg", "image/svg+xml"},
        {"/fonts/onest-latin.woff2", "font/woff2"},   {"/flags/LICENSE.txt", "text/plain; charset=utf-8"},
        {"/data.bin", "application/octet-stream"},    {"/js.folder/file", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
}

// The compiled table holds every staged page file, sorted, and gives back its exact bytes.
TEST(Assets, TheTableHoldsEveryPageFileByteForByte) {
    std::filesystem::path dir = test::page_dir();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string key = "/" + std::filesystem::relative(entry.path(), dir).generic_string();
        const Asset* asset = find_asset(page_assets(), key);
        ASSERT_NE(asset, nullptr) << key;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto served = gunzip(asset->gzip);
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(*served, bytes.str()) << key;
        EXPECT_EQ(asset->size, bytes.str().size()) << key;
    }
    EXPECT_EQ(page_assets().size(), files);
    EXPECT_NE(find_asset(page_assets(), "/index.html"), nullptr);
    for (std::size_t i = 1; i < page_assets().size(); ++i)
        EXPECT_LT(page_assets()[i - 1].key, page_assets()[i].key);
}

TEST(Assets, CorruptCompressedDataIsAnError) {
    const Asset* index = find_asset(page_assets(), "/index.html");
    ASSERT_NE(index, nullptr);
    std::string cut(index->gzip.substr(0, index->gzip.size() / 2));
    EXPECT_FALSE(gunzip(cut));
    EXPECT_FALSE(gunzip("not gzip at all"));
}

}  // namespace
}  // namespace ombrel::shell
