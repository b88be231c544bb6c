// The helper of bench/documents.sh, with two uses:
//   bench_documents fit HEAD RECORD SEP TAIL MAX_BYTES
//     prints the most records n for which HEAD, n records joined by SEP and TAIL are at most
//     MAX_BYTES long and read within the JSON reader's budget ("{n}" in RECORD is the record's
//     number, from 0);
//   bench_documents manifest FILE
//     reads FILE whole, as the HTTP client holds an answer, and reads it as Mojang's version
//     manifest, as an install does; prints "read N" (N versions) or "refused: REASON".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "systems/installer/mojang.hpp"

namespace {

using namespace qelm;

std::string document(std::string_view head, std::string_view record, std::string_view sep, std::string_view tail,
                     std::size_t n) {
    std::string out(head);
    const std::size_t at = record.find("{n}");
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        if (at == record.npos) {
            out += record;
        } else {
            out += record.substr(0, at);
            out += std::to_string(i);
            out += record.substr(at + 3);
        }
    }
    return out += tail;
}

int fit(char** argv) {
    const std::string_view head = argv[0], record = argv[1], sep = argv[2], tail = argv[3];
    const std::uint64_t max_bytes = std::strtoull(argv[4], nullptr, 10);
    auto fits = [&](std::size_t n) {
        const std::string doc = document(head, record, sep, tail, n);
        return doc.size() <= max_bytes && json::parse_value(doc).has_value();
    };
    std::size_t low = 0, high = 1;
    while (fits(high)) low = std::exchange(high, 2 * high);
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        (fits(mid) ? low : high) = mid;
    }
    std::printf("%zu\n", low);
    return 0;
}

int manifest(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = installer::mojang::parse_version_manifest(body);
    if (read) std::printf("read %zu\n", read->versions.size());
    else std::printf("refused: %.200s\n", read.error().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view use = argc > 1 ? argv[1] : "";
    if (use == "fit" && argc == 7) return fit(argv + 2);
    if (use == "manifest" && argc == 3) return manifest(argv[2]);
    std::fputs("usage: bench_documents fit HEAD RECORD SEP TAIL MAX_BYTES | manifest FILE\n", stderr);
    return 2;
}
