#include "platform/qr.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace qelm::qr {

std::optional<std::string> svg(std::string_view data) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::optional<QrCode> code;
    try {
        // The encoder's automatic segment modes read a C string, so text holding a zero
        // byte goes in as bytes throughout.
        std::vector<QrSegment> segments =
            data.find('\0') == std::string_view::npos
                ? QrSegment::makeSegments(std::string(data).c_str())
                : std::vector<QrSegment>{QrSegment::makeBytes(std::vector<std::uint8_t>(data.begin(), data.end()))};
        // Level M exactly: never raised to a higher level when the version has room.
        code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    } catch (const std::exception&) {
        return std::nullopt;  // longer than a version-40 symbol holds
    }
    const int n = code->getSize();
    const int quiet = 4;
    const int unit = std::max(1, (200 + n + 2 * quiet - 1) / (n + 2 * quiet));
    const int side = (n + 2 * quiet) * unit;
    std::string path;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->getModule(x, y))
                path += fmt::format("M{},{}h{}v{}h-{}z", (quiet + x) * unit, (quiet + y) * unit, unit, unit, unit);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#EAF6FF\"/>"
        "<path d=\"{1}\" fill=\"#0A0D14\"/></svg>\n",
        side, path);
}

std::optional<std::string> svg_data_url(std::string_view text) {
    auto picture = svg(text);
    if (!picture) return std::nullopt;
    return "data:image/svg+xml;base64," + crypto::base64_encode(std::string_view(*picture));
}

}  // namespace qelm::qr
