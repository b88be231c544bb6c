#pragma once
// A signed release manifest of the client with one build for Linux x86-64, as the service
// publishes it, and the build's files served beside it.
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/signing_key.hpp"

namespace qelm::test {

struct BuildFile {
    std::string path, bytes;
    bool executable = false;
};

// Answers GET "/releases/stable/manifest" with the build `version` for Minecraft 26.3 and
// serves each file at "/files/{version}/{path}". `exe` renames the executable "qelm" in
// the signed payload.
void publish_client_release(FakeService& service, const SigningKey& key, const std::string& version,
                            const std::vector<BuildFile>& files, const std::string& exe = "qelm");

}  // namespace qelm::test
