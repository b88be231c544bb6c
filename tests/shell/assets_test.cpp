/*
 * Tests for the embedded asset set. They check how resolve maps request paths onto stored files,
 * that decompress returns the whole file or nothing, and how mime_type picks a media type from the
 * extension.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qelm::shell {
namespace {

using embedded::EmbeddedFile;

// The stored contents are empty because only path matching is checked. Resolve tries the exact
// path, a ".html" suffix, then "index.html" under it, and falls back to "/index.html". An empty
// path counts as "/", and a missing leading slash is tolerated.
TEST(Assets, LookupFollowsTheFallbackChain) {
    std::vector<EmbeddedFile> files{
        {"/index.html", 0, {}}, {"/about.html", 0, {}}, {"/docs/index.html", 0, {}}, {"/assets/app-1.js", 0, {}}};
    AssetSet set(files);
    struct Case {
        const char* path;
        const char* served;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/assets/app-1.js", "/assets/app-1.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/assets/missing.webp", "/index.html"},
        {"assets/app-1.js", "/assets/app-1.js"},
    };
    for (const auto& c : cases) {
        const auto* f = set.resolve(c.path);
        ASSERT_NE(f, nullptr) << c.path;
        EXPECT_EQ(f->path, c.served) << c.path;
    }
    // With no files there is no fallback either, so the result is null.
    AssetSet empty(std::vector<EmbeddedFile>{});
    EXPECT_EQ(empty.resolve("/index.html"), nullptr);
}

TEST(Assets, EmbeddedFilesDecompressWhole) {
    AssetSet page(embedded::test_page_files());
    const auto* index = page.find("/index.html");
    ASSERT_NE(index, nullptr);
    auto text = decompress(*index);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), index->size);
    EXPECT_TRUE(text->starts_with("<!doctype html>"));

    // Both half a stream and a size one byte too large must fail, so output is accepted only when
    // it decodes completely to the recorded size.
    EmbeddedFile damaged{"/x", index->size, index->brotli.substr(0, index->brotli.size() / 2)};
    EXPECT_FALSE(decompress(damaged));
    EmbeddedFile wrong_size{"/x", index->size + 1, index->brotli};
    EXPECT_FALSE(decompress(wrong_size));
}

TEST(Assets, MediaTypesByExtension) {
    EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("/assets/index-3f2a.js"), "text/javascript; charset=utf-8");
    // Extensions match regardless of case.
    EXPECT_EQ(mime_type("/assets/style-9c.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type("/assets/inter-latin-wght-normal-1.woff2"), "font/woff2");
    EXPECT_EQ(mime_type("/assets/cover-26-1-a.webp"), "image/webp");
    EXPECT_EQ(mime_type("/mock/news-1.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type("/favicon.png"), "image/png");
    EXPECT_EQ(mime_type("/models/cape.glb"), "model/gltf-binary");
    EXPECT_EQ(mime_type("/LICENSE"), "application/octet-stream");
    // A dot in a folder name is no extension; only the last segment counts.
    EXPECT_EQ(mime_type("/dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace qelm::shell
