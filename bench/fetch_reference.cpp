// The plain reference for the download benchmark: one thread, one libcurl multi handle, a
// fixed number of transfers at once; each body goes to "{target}.part" with its digest
// computed while it streams, then fsync (unless --no-fsync), a digest check and a rename.
// Reads the same plan as `qelm-cli --fetch`; --ca FILE trusts a test server's certificate.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

// Each field is read from one plan entry's url, target, expected_hash and hash_kind.
struct Item {
    std::string url, target, expected, kind;
};

// Created on the heap by start_next and passed to libcurl as a raw pointer. It owns its file
// descriptor, digest context and easy handle until its completion message is handled and it is
// deleted.
struct Transfer {
    Item item;
    int fd = -1;
    EVP_MD_CTX* md = nullptr;
    CURL* easy = nullptr;
};

// This libcurl write callback first feeds the chunk to the digest, then writes all of it, looping
// over short writes. Returning 0 instead of len on a write error makes libcurl fail the transfer.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    EVP_DigestUpdate(t->md, data, len);
    for (std::size_t done = 0; done < len;) {
        ssize_t w = ::write(t->fd, data + done, len - done);
        if (w < 0) return 0;
        done += static_cast<std::size_t>(w);
    }
    return len;
}

// Produces lowercase hex, two characters per byte with the high nibble first. For the byte 0xA3,
// 0xA3 >> 4 = 10 gives 'a' and 0xA3 & 15 = 3 gives '3'.
std::string hex(const unsigned char* p, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fetch_reference PLAN [--no-fsync] [--ca FILE]\n");
        return 2;
    }
    bool sync = true;
    std::string ca;
    // Options follow the plan path. Unknown options are ignored, and a trailing --ca with no file
    // after it is ignored too.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-fsync") sync = false;
        else if (arg == "--ca" && i + 1 < argc) ca = argv[++i];
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto plan = nlohmann::json::parse(text.str());
    // The plan's "concurrency" caps the transfers in flight, and it is 8 when the key is absent.
    const long parallel = plan.value("concurrency", 8);
    std::deque<Item> todo;
    for (const auto& i : plan["items"]) todo.push_back({i["url"], i["target"], i["expected_hash"], i["hash_kind"]});

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    int running = 0, failures = 0;
    std::size_t active = 0;

    auto start_next = [&] {
        Item item = std::move(todo.front());
        todo.pop_front();
        auto* t = new Transfer{std::move(item)};
        std::filesystem::create_directories(std::filesystem::path(t->item.target).parent_path());
        t->fd = ::open((t->item.target + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        t->md = EVP_MD_CTX_new();
        // Any hash_kind other than "sha1" is hashed with SHA-256.
        EVP_DigestInit_ex(t->md, t->item.kind == "sha1" ? sha1 : sha256, nullptr);
        t->easy = curl_easy_init();
        curl_easy_setopt(t->easy, CURLOPT_URL, t->item.url.c_str());
        curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
        // Storing the Transfer as the handle's private pointer lets the completion loop get it
        // back from m->easy_handle.
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
        curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
        if (!ca.empty()) curl_easy_setopt(t->easy, CURLOPT_CAINFO, ca.c_str());
        curl_multi_add_handle(multi, t->easy);
        ++active;
    };

    // Each pass tops up to `parallel` transfers, drives them, drains finished ones, then waits for
    // activity. The loop ends only when the queue is empty and no transfer is active.
    while (!todo.empty() || active > 0) {
        while (!todo.empty() && active < static_cast<std::size_t>(parallel)) start_next();
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            long status = 0;
            curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(t->md, digest, &len);
            if (sync) ::fsync(t->fd);
            ::close(t->fd);
            // A transfer counts as good only with CURLE_OK, HTTP 200 and an exact string match of
            // the lowercase hex digest. An expected hash in uppercase would therefore count as a
            // failure.
            bool ok = m->data.result == CURLE_OK && status == 200 && hex(digest, len) == t->item.expected;
            // On failure the ".part" file is left in place and the target is never created.
            if (ok) std::filesystem::rename(t->item.target + ".part", t->item.target);
            else ++failures;
            // The easy handle is removed from the multi handle before it is cleaned up.
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            EVP_MD_CTX_free(t->md);
            delete t;
            --active;
        }
        // Waits at most 100 ms for socket activity before the next pass.
        if (active > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_cleanup(multi);
    if (failures) std::fprintf(stderr, "fetch_reference: %d files failed\n", failures);
    return failures ? 1 : 0;
}
