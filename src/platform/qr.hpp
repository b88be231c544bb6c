#pragma once
// QR code pictures (qrcodegen underneath): error-correction level M exactly, never raised.
#include <optional>
#include <string>
#include <string_view>

namespace qelm::qr {

// The text as an SVG document of at least 200 px a side with a four-module quiet zone;
// none when the text does not fit a QR code.
std::optional<std::string> svg(std::string_view text);
// The same picture as a "data:image/svg+xml;base64," URL.
std::optional<std::string> svg_data_url(std::string_view text);

}  // namespace qelm::qr
