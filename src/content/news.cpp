/*
 * Keeps the news feed on disk between runs. It picks the cache file, separate for mock runs, fills
 * in default article links, and writes and reads the feed as JSON. Writes are serialised by a
 * process-wide mutex, while reads take no lock. Any read problem gives an empty optional.
 */
#include "content/news.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "fsutil/fsutil.hpp"

namespace qelm::content {
namespace {

std::mutex cache_write_lock;

}  // namespace

std::filesystem::path news_cache_path(const std::filesystem::path& cache_dir, bool mock) {
    return cache_dir / (mock ? "news-mock.json" : "news.json");
}

void give_default_links(std::vector<NewsItem>& items, std::string_view web_base) {
    while (web_base.ends_with('/')) web_base.remove_suffix(1);
    for (NewsItem& item : items) {
        if (item.url) continue;
        std::string link = std::string(web_base) + "/news";
        if (item.slug) link += "#" + *item.slug;
        item.url = std::move(link);
    }
}

void write_news_cache(const std::filesystem::path& file, const NewsFeed& feed) {
    NewsFeed stored = feed;
    // The stored copy always says cached false; the caller's feed is unchanged.
    stored.cached = false;
    std::lock_guard lock(cache_write_lock);
    (void)fsutil::write_json_atomic(file, stored.to_json());
}

std::optional<NewsFeed> read_news_cache(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // A missing file, a read error and JSON that does not decode all give nullopt, so a caller
    // cannot tell them apart.
    if (in.bad()) return std::nullopt;
    auto feed = json::read_text<NewsFeed>(text.str());
    if (!feed) return std::nullopt;
    return std::move(*feed);
}

}  // namespace qelm::content
