#pragma once
// Reads a QR code picture back the way a phone would: the SVG is drawn to PNG with
// rsvg-convert and scanned with zbarimg.
#include <optional>
#include <string>
#include <string_view>

namespace qelm::test {

// The text the code carries; none when either tool fails or nothing is found.
std::optional<std::string> scan_qr_svg(std::string_view svg);

// The SVG inside a "data:image/svg+xml;base64," URL; none for anything else.
std::optional<std::string> svg_of_data_url(std::string_view url);

}  // namespace qelm::test
