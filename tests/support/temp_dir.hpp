#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.
#include <filesystem>
#include <string>
#include <string_view>

namespace qelm::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;
    static std::string read(const std::filesystem::path& p);

private:
    std::filesystem::path path_;
};

// A temporary folder that is one of the launcher's own roots, as the setup makes the data root
// one: for the routines meant for the own trees alone.
class OwnTempDir : public TempDir {
public:
    OwnTempDir();
};

}  // namespace qelm::test
