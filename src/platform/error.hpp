#pragma once
// The one error type of the launcher's core, and Result<T> built on it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qelm {

// The kinds in their order (the kind's number), each by its wire name: the one list that
// makes both the enumeration and the name tables.
#define QELM_APP_ERROR_KINDS(X)                                                                       \
    X(network) X(unauthorized) X(two_factor_required) X(api) X(rate_limited) X(keychain) X(io)        \
    X(integrity) X(microsoft) X(xbox) X(reauth_required) X(no_minecraft_account) X(not_found)         \
    X(conflict) X(invalid) X(game) X(cancelled) X(not_configured) X(internal)

class AppError {
public:
#define QELM_KIND_ENUMERATOR(name) name,
    enum class Kind : std::uint8_t { QELM_APP_ERROR_KINDS(QELM_KIND_ENUMERATOR) };
#undef QELM_KIND_ENUMERATOR

    static AppError network(std::string text) { return {Kind::network, std::move(text)}; }
    static AppError unauthorized() { return {Kind::unauthorized, {}}; }
    static AppError two_factor_required() { return {Kind::two_factor_required, {}}; }
    static AppError api(std::uint16_t status, std::string code, std::string message);
    static AppError rate_limited(std::optional<std::uint64_t> retry_after);
    static AppError keychain(std::string text) { return {Kind::keychain, std::move(text)}; }
    static AppError io(std::string text) { return {Kind::io, std::move(text)}; }
    static AppError integrity(std::string text) { return {Kind::integrity, std::move(text)}; }
    static AppError microsoft(std::string text) { return {Kind::microsoft, std::move(text)}; }
    static AppError xbox(std::uint64_t code, std::string message);
    static AppError reauth_required(std::string what) { return {Kind::reauth_required, std::move(what)}; }
    static AppError no_minecraft_account() { return {Kind::no_minecraft_account, {}}; }
    static AppError not_found(std::string text) { return {Kind::not_found, std::move(text)}; }
    static AppError conflict(std::string text) { return {Kind::conflict, std::move(text)}; }
    static AppError invalid(std::string text) { return {Kind::invalid, std::move(text)}; }
    static AppError game(std::string text) { return {Kind::game, std::move(text)}; }
    static AppError cancelled() { return {Kind::cancelled, {}}; }
    static AppError not_configured(std::string text) { return {Kind::not_configured, std::move(text)}; }
    static AppError internal(std::string text) { return {Kind::internal, std::move(text)}; }

    // Standard conversions. A system error always names the file, folder or other thing it
    // concerns ("{about}: {reason}"): a bare "No space left on device" tells the player nothing.
    static AppError from_io(std::error_code ec, std::string_view about);
    static AppError from_errno(int err, std::string_view about);
    static AppError from_json(std::string_view reader_message);  // internal "malformed data: {}"
    static AppError from_zip(std::string_view zip_message);      // invalid "not a valid package: {}"

    Kind kind() const { return kind_; }
    std::string_view kind_name() const;
    // The text field of the text kinds (for api and xbox: their message).
    const std::string& text() const { return text_; }
    std::uint16_t status() const { return status_; }
    const std::string& code() const { return code_; }
    std::optional<std::uint64_t> retry_after() const { return retry_after_; }
    std::uint64_t xbox_code() const { return xbox_code_; }

    std::string display() const;     // the player's sentence
    std::string debug() const;       // diagnostics only

    bool operator==(const AppError&) const = default;

private:
    AppError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;
    std::string code_;
    std::optional<std::uint64_t> retry_after_;
    std::uint64_t xbox_code_ = 0;
};

// A value or the error that kept it from being made. Must be looked at: dropping one
// unread is a compile warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
public:
    using std::expected<T, AppError>::expected;
    Result(std::expected<T, AppError> e) : std::expected<T, AppError>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace qelm

// Propagates the error of a Result expression; yields its value otherwise. Never after another
// member of a braced initializer: GCC's return from within it leaves the members made before
// it undestroyed (their memory leaks).
#define QELM_CONCAT_(a, b) a##b
#define QELM_CONCAT(a, b) QELM_CONCAT_(a, b)
#define TRY(expr)                                                             \
    ({                                                                        \
        auto&& QELM_CONCAT(try_r_, __LINE__) = (expr);                        \
        if (!QELM_CONCAT(try_r_, __LINE__))                                   \
            return std::unexpected(std::move(QELM_CONCAT(try_r_, __LINE__)).error()); \
        std::move(QELM_CONCAT(try_r_, __LINE__)).value();                     \
    })
