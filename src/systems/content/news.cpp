#include "systems/content/news.hpp"

#include "records/fsutil/fsutil.hpp"

namespace qelm::content {
namespace {

// The copy of an answer may be as long as the answer: the reader's cap, which its writer keeps to.
constexpr std::uint64_t max_news_bytes = fsutil::max_document_bytes;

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
    stored.cached = false;
    // Only a copy: a folder of the player's at its name stays, and the copy is not kept this time.
    (void)fsutil::write_json_atomic(file, json::to_value(stored), max_news_bytes, nullptr, fsutil::Stray::leave);
}

std::optional<NewsFeed> read_news_cache(const std::filesystem::path& file) {
    // Regular files only, capped: a pipe or a device in its place must not hang or fill memory.
    auto feed = json::read_file<NewsFeed>(file, max_news_bytes);
    if (!feed) return std::nullopt;
    return std::move(*feed);
}

}  // namespace qelm::content
