#pragma once
// One file of a client build as a release manifest lists it; installed builds keep the
// list unchanged.
#include <cstdint>
#include <string>

#include "platform/json.hpp"

namespace qelm::installer {

struct ManifestFile {
    std::string path;  // relative to the build folder, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;  // hexadecimal
    std::string url;
    bool executable = false;

    static const json::Codec<ManifestFile> codec;

    bool operator==(const ManifestFile&) const = default;
};

inline constexpr auto manifest_file = json::describe<ManifestFile>(
    {"ManifestFile"}, json::req("path", &ManifestFile::path), json::req("size", &ManifestFile::size),
    json::req("sha256", &ManifestFile::sha256), json::req("url", &ManifestFile::url),
    json::def("executable", &ManifestFile::executable));
inline constinit const json::Codec<ManifestFile> ManifestFile::codec = json::codec<manifest_file>;

}  // namespace qelm::installer
