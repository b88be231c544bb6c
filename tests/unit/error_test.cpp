/*
 * Tests fix the outward forms of AppError: the JSON record app::error_record makes of each kind,
 * the display text of every kind, the debug form, the conversions from JSON, zip, I/O and errno
 * failures, and how TRY hands back the first failure. Each case is a table row checked in a loop,
 * and a failing row prints the error's debug form.
 */
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "support/failure.hpp"

namespace qelm {
namespace {

// The exact text json::write must give, compared as a string, so key order and a null field versus
// a missing one both count.
struct WireCase {
    AppError error;
    const char* wire;
};

TEST(AppError, WireRecordHasExactlyTheKeysOfItsKind) {
    // A rate_limited record keeps retry_after even when there is none, written as null, while the
    // xbox code is written as a string of digits.
    const WireCase cases[] = {
        {AppError::rate_limited(std::nullopt),
         R"({"kind":"rate_limited","message":"Too many attempts - try again in a moment","retry_after":null})"},
        {AppError::rate_limited(30),
         R"({"kind":"rate_limited","message":"Too many attempts - try again in a moment","retry_after":30})"},
        {AppError::api(409, "conflict", "x"), R"({"code":"conflict","kind":"api","message":"x","status":409})"},
        {AppError::xbox(2148916227ULL, "No Xbox profile"),
         R"({"code":"2148916227","kind":"xbox","message":"No Xbox profile"})"},
        {AppError::unauthorized(),
         R"({"kind":"unauthorized","message":"Your session has expired - please sign in again"})"},
        {AppError::network("timed out"),
         R"x({"kind":"network","message":"Can't reach the Qelm servers (timed out)"})x"},
        {AppError::not_found(""), R"({"kind":"not_found","message":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write(app::error_record(c.error)), c.wire) << c.error.debug();
}

// Checks that each kind's display text is also its record's message and that kind_name is its
// record's kind, so the three outputs cannot drift apart.
TEST(AppError, DisplayTextsOfEveryKind) {
    const std::pair<AppError, const char*> cases[] = {
        {AppError::network("x"), "Can't reach the Qelm servers (x)"},
        {AppError::unauthorized(), "Your session has expired - please sign in again"},
        {AppError::two_factor_required(), "Enter the code from your authenticator app"},
        {AppError::api(500, "c", "Server says no"), "Server says no"},
        {AppError::rate_limited(1), "Too many attempts - try again in a moment"},
        {AppError::keychain("locked"), "Keychain: locked"},
        {AppError::io("denied"), "File error: denied"},
        {AppError::integrity("bad hash"), "Integrity check failed: bad hash"},
        {AppError::microsoft("no"), "Microsoft sign-in failed: no"},
        {AppError::xbox(1, "m"), "m"},
        {AppError::reauth_required("your Microsoft account"), "Sign in to your Microsoft account again"},
        {AppError::no_minecraft_account(), "Add a Minecraft account first"},
        {AppError::not_found("Nope."), "Nope."},
        {AppError::conflict("Busy."), "Busy."},
        {AppError::invalid("Bad."), "Bad."},
        {AppError::game("Crashed."), "Crashed."},
        {AppError::cancelled(), "Cancelled"},
        {AppError::not_configured("Off."), "Off."},
        {AppError::internal("Oops."), "Oops."},
        {AppError::keychain(""), "Keychain: "},
    };
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(e.display(), text) << e.debug();
        const json::Value wire = app::error_record(e);
        EXPECT_EQ(wire["message"], text);
        EXPECT_EQ(wire["kind"], std::string(e.kind_name()));
    }
}

// from_json reports as internal and from_zip as invalid; from_io and from_errno put the path after
// the "File error:" prefix and the system's message after the path, leaving a space in the path as
// it is.
TEST(AppError, StandardConversions) {
    EXPECT_EQ(AppError::from_json("missing field `id`").display(), "malformed data: missing field `id`");
    EXPECT_EQ(AppError::from_json("x").kind(), AppError::Kind::internal);
    EXPECT_EQ(AppError::from_zip("bad header").display(), "not a valid package: bad header");
    EXPECT_EQ(AppError::from_zip("x").kind(), AppError::Kind::invalid);
    auto io = AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory), "/data/settings.json");
    EXPECT_EQ(io.kind(), AppError::Kind::io);
    EXPECT_EQ(io.display(), "File error: /data/settings.json: No such file or directory");
    EXPECT_EQ(AppError::from_errno(ENOSPC, "/data/a b.json").display(),
              "File error: /data/a b.json: No space left on device");
}

TEST(AppError, DebugFormNamesKindAndFields) {
    EXPECT_EQ(AppError::api(404, "nf", "gone").debug(), R"(Api { status: 404, code: "nf", message: "gone" })");
    EXPECT_EQ(AppError::rate_limited(std::nullopt).debug(), "RateLimited { retry_after: None }");
    EXPECT_EQ(AppError::io("x").debug(), R"(Io("x"))");
    EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
}

// A negative odd n gives n % 2 == -1, which is nonzero, so it fails too.
Result<int> half(int n) {
    if (n % 2) return fail(AppError::invalid("odd"));
    return n / 2;
}

// For quarter(8), half gives 4 and then 2. For quarter(6), half gives 3, then half(3) fails with
// "odd" and TRY returns that error as quarter's result.
Result<int> quarter(int n) {
    int h = TRY(half(n));
    return TRY(half(h));
}

TEST(AppError, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(test::error_of(quarter(6), &AppError::display), "odd");
}

}  // namespace
}  // namespace qelm
