/*
 * Makes a uniquely named folder with mkdtemp, keeps its canonical path, and on destruction removes
 * it with all its content, ignoring errors. write and read move whole files in binary mode.
 * OwnTempDir also registers the folder as one of the launcher's own roots.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/files.hpp"

namespace qelm::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelm-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable string.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // As the system resolves it, as a move takes its target and the launcher its folders.
    path_ = std::filesystem::canonical(tmpl);
}

OwnTempDir::OwnTempDir() { files::add_own_root(path()); }

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string TempDir::read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qelm::test
