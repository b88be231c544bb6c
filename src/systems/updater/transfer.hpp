#pragma once
// The updater's HTTPS transfers over the launcher's HTTP client: the update document and
// the streamed download. Only https is spoken, redirects included.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "systems/updater/minisign.hpp"

namespace qelm::updater {

struct TransferOptions {
    // An extra trust anchor beside the system's (a development-mode test facility).
    std::optional<std::filesystem::path> ca_file;
    std::string user_agent;
    // The HTTP client's stall limit (the transfer timings').
    std::chrono::seconds stall_limit = http::default_stall_limit;
};

struct Reply {
    long status = 0;
    std::string status_text;  // "404 Not Found"
    std::string body;
};

// GET with a small body kept in memory.
Checked<Reply> fetch(const std::string& url, const TransferOptions& opts);

// GET streamed into `sink` piece by piece; `on_piece` hears each piece's length and the
// announced total (none without a Content-Length). A status outside 200 to 299 fails with
// "Download request failed with status: {}" and stores nothing; a body announced or running
// longer than `max_bytes` fails as soon as that shows.
Checked<void> download(const std::string& url, const TransferOptions& opts, std::uint64_t max_bytes,
                       const std::function<bool(std::string_view piece)>& sink,
                       const std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>& on_piece);

}  // namespace qelm::updater
