// One JSON file parsed by the launcher's reader in a process of its own, which counts every
// allocation at the size of its chunk: read_tree [--text] FILE. Reads the file in pieces, or
// with --text as a text held whole (an answer) before the reading starts. Prints whether it read
// ("read") or was refused ("damaged", with the failure), and the most the reading held from the
// allocator at any one moment, in bytes, beyond what the process held before it, its tree let
// go of too.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace {

std::atomic<std::size_t> held{0}, most{0};

// What the allocator gives out for `p`: its usable bytes and the chunk's header.
std::size_t chunk(void* p) { return malloc_usable_size(p) + sizeof(std::size_t); }

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    const std::size_t now = held += chunk(p);
    for (std::size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {}
    return p;
}

void released(void* p) noexcept {
    if (!p) return;
    held -= chunk(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }

int main(int argc, char** argv) {
    const bool text = argc == 3 && std::string_view(argv[1]) == "--text";
    if (argc != 2 && !text) {
        std::fputs("usage: read_tree [--text] FILE\n", stderr);
        return 2;
    }
    const char* file = argv[argc - 1];
    std::string whole;
    if (text) {
        std::ifstream in(file, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t before = held;
    most = before;
    std::string outcome = "read";
    if (text) {
        auto tree = qelm::json::parse_value(whole);
        if (tree) qelm::json::dismantle(*tree);  // as its reader lets go of it
        else outcome = "damaged " + tree.error();
    } else {
        auto doc = qelm::json::parse_file(file, std::numeric_limits<std::uint64_t>::max());
        if (!doc) outcome = "damaged " + doc.error().display();
    }
    const std::size_t peak = most - before;
    const auto space = outcome.find(' ');
    std::printf("%s %zu%s\n", outcome.substr(0, space).c_str(), peak,
                space == std::string::npos ? "" : outcome.substr(space).c_str());
    return 0;
}
