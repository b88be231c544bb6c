#pragma once
// The error of a call that must fail: none when it succeeded, so such a test fails on the
// comparison instead of reading an error that is not there.
#include <expected>
#include <optional>

#include "platform/error.hpp"

namespace qelm::test {

template <class T, class E>
std::optional<E> error_of(const std::expected<T, E>& r) {
    if (r) return std::nullopt;
    return r.error();
}

template <class T>
std::optional<AppError::Kind> error_kind(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().kind();
}

}  // namespace qelm::test
