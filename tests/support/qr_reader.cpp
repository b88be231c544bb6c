/*
 * Decodes a QR code in SVG by running rsvg-convert and then zbarimg in a temporary folder, which
 * goes away on return. Separately, it unwraps base64 SVG data URLs.
 */
#include "support/qr_reader.hpp"

#include "platform/crypto.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {

std::optional<std::string> scan_qr_svg(std::string_view svg) {
    TempDir dir;
    auto in = dir.write("code.svg", svg);
    auto png = dir / "code.png";
    // Both tools get only this environment. HOME is the temporary folder.
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}};
    auto drawn = run_process({"/usr/bin/rsvg-convert", "-o", png.string(), in.string()}, env);
    if (drawn.exit_code != 0) return std::nullopt;
    auto scanned = run_process({"/usr/bin/zbarimg", "--quiet", "--raw", png.string()}, env);
    if (scanned.exit_code != 0) return std::nullopt;
    std::string text = scanned.out;
    // zbarimg ends its raw text with a newline; exactly one is removed.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

std::optional<std::string> svg_of_data_url(std::string_view url) {
    constexpr std::string_view prefix = "data:image/svg+xml;base64,";
    // The prefix match is exact and case-sensitive.
    if (!url.starts_with(prefix)) return std::nullopt;
    auto bytes = crypto::base64_decode(url.substr(prefix.size()));
    // Invalid base64 also gives none.
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace qelm::test
