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

    static json::Decoded<ManifestFile> from_json(const json::Value& v) {
        ManifestFile f;
        TRY(json::fields(v, {"ManifestFile"},
                         {json::req("path", f.path), json::req("size", f.size), json::req("sha256", f.sha256),
                          json::req("url", f.url), json::def("executable", f.executable)}));
        return f;
    }
    // Keys in the order path, size, sha256, url, executable.
    json::Value to_json() const {
        json::Value v = json::Value::object();
        v["path"] = path;
        v["size"] = size;
        v["sha256"] = sha256;
        v["url"] = url;
        v["executable"] = executable;
        return v;
    }

    bool operator==(const ManifestFile&) const = default;
};

}  // namespace qelm::installer
