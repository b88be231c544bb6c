#pragma once
// Everything in a folder, as text: each entry's path, kind and content (a link's target), so a
// test can show that nothing outside the launcher's folders was written, added or deleted.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qelm::test {

inline std::string tree_snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        std::string line = p.lexically_relative(root).native();
        auto st = fs::symlink_status(p, ec);
        if (fs::is_symlink(st)) {
            line += " -> " + fs::read_symlink(p, ec).native();
        } else if (fs::is_directory(st)) {
            line += "/";
        } else if (fs::is_regular_file(st)) {
            std::ifstream in(p, std::ios::binary);
            line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            line += " (special)";
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::ostringstream out;
    for (const auto& l : lines) out << l << '\n';
    return out.str();
}

}  // namespace qelm::test
