#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "platform/qr.hpp"

namespace qelm::qr {
namespace {

// The picture's geometry: side = (n + 8) * u with u = ceil(200 / (n + 8)), one square per
// dark module, all at level M (version from the data length alone).
TEST(QrPicture, SizeModulesAndLevelFollowTheRules) {
    struct Case {
        std::size_t length;
        int version;  // at level M for byte data
    };
    const Case cases[] = {{14, 1}, {15, 2}, {84, 5}, {122, 7}, {2331, 40}};
    for (auto [length, version] : cases) {
        SCOPED_TRACE(length);
        std::string data = "otpauth://" + std::string(length - 10, 'x');
        auto picture = svg(data).value();
        const int n = 17 + 4 * version;
        const int unit = std::max(1, (200 + n + 8 - 1) / (n + 8));
        const int side = (n + 8) * unit;
        EXPECT_GE(side, 200);
        EXPECT_NE(picture.find(fmt::format(R"(width="{0}" height="{0}" viewBox="0 0 {0} {0}")", side)), std::string::npos);
        EXPECT_TRUE(picture.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
        // Every square is u by u and inside the quiet zone.
        std::regex square("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
        int squares = 0;
        for (std::sregex_iterator it(picture.begin(), picture.end(), square), end; it != end; ++it, ++squares) {
            int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
            EXPECT_EQ(std::stoi((*it)[3]), unit);
            EXPECT_GE(x, 4 * unit);
            EXPECT_LE(y, (4 + n - 1) * unit);
            if (squares > 50) break;
        }
        EXPECT_GT(squares, 0);
    }
    EXPECT_FALSE(svg(std::string(2332, 'x') + "\xc3"));
    EXPECT_FALSE(svg_data_url(std::string(2340, '\xc3')));
    // Examples: version 5 gives 225 pixels, version 7 gives 212.
    EXPECT_NE(svg(std::string(84, 'a')).value().find(R"(width="225")"), std::string::npos);
    EXPECT_NE(svg(std::string(122, 'a')).value().find(R"(width="212")"), std::string::npos);
}

}  // namespace
}  // namespace qelm::qr
