#pragma once
// The error of a call that must fail: none when it succeeded, so such a test fails on the
// comparison instead of reading an error that is not there.
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>

#include "platform/error.hpp"

namespace qelm::test {

template <class T, class E>
std::optional<E> error_of(const std::expected<T, E>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// One part of that error (its text, its status, ...), none as above.
template <class T, class E, class Part>
auto error_of(const std::expected<T, E>& r, Part part)
    -> std::optional<std::remove_cvref_t<std::invoke_result_t<Part, const E&>>> {
    if (r) return std::nullopt;
    return std::invoke(part, r.error());
}

template <class T>
std::optional<AppError::Kind> error_kind(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().kind();
}

}  // namespace qelm::test
