#pragma once
// The news feed's copy on disk, kept for offline starts: one file per mode in the data
// root's cache folder, replaced whole after every successful fetch.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "records/content/records.hpp"

namespace qelm::content {

// "news.json", or "news-mock.json" in mock mode, inside `cache_dir`.
std::filesystem::path news_cache_path(const std::filesystem::path& cache_dir, bool mock);

// Items without a link get the web base's news page, anchored at their slug when they
// have one. An item with a link keeps it, even an empty one.
void give_default_links(std::vector<NewsItem>& items, std::string_view web_base);

// Best effort: a failure leaves any earlier file as it was and is not reported. Writes of
// the process are serialised, so a reader only ever sees a whole file.
void write_news_cache(const std::filesystem::path& file, const NewsFeed& feed);

// The feed the file holds, or none when it cannot be read or is not a feed.
std::optional<NewsFeed> read_news_cache(const std::filesystem::path& file);

}  // namespace qelm::content
