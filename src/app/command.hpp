#pragma once
// How a command body is bound into the table: its parameters say what it needs. An
// `AppHandle&` gets the caller's application handle, an `AppState&` the shared state, an
// `InstallCancel` the install cancel the dispatcher took as the command came, and every
// other parameter is read from the arguments object under the next key of the row, in
// order. `std::optional` parameters may be missing or null. Bodies answer `Result<T>`;
// T becomes JSON as `json::to_value` writes it.
#include <cstdlib>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/dispatch.hpp"
#include "core/app_handle.hpp"
#include "state/state.hpp"

namespace qelm::app {

// `now`: on the caller's thread before `dispatch` returns, which for the launcher is the window's
// own: only a body that touches no file and waits for nothing, or that ends the process there
// anyway (a restart); `task`: on the worker pool.
enum class Runs { now, task };

// What a body binding sees of one invocation.
struct Call {
    std::string_view command;
    const json::Value* args;       // null: a raw byte body
    AppState* st;                  // null: no state yet
    AppHandle* handle;
    InstallCancel install_cancel;  // taken only for a body that names it
};

using Body = std::function<Answer(const Call&)>;

// A body with the argument keys it reads, in order.
struct Binding {
    Body body;
    std::vector<std::string_view> keys;
    bool takes_install_cancel = false;
};

struct Command {
    Command(std::string_view name, Runs runs, Binding binding = {})
        : name(name),
          runs(runs),
          body(std::move(binding.body)),
          keys(std::move(binding.keys)),
          takes_install_cancel(binding.takes_install_cancel) {}

    std::string_view name;
    Runs runs;
    Body body;  // empty: not built yet, so the name is not served
    std::vector<std::string_view> keys;
    bool takes_install_cancel;  // the dispatcher takes it as the command comes
};

class CommandTable {
public:
    explicit CommandTable(std::vector<Command> rows);
    const Command* find(std::string_view name) const;
    const std::vector<Command>& rows() const { return rows_; }

private:
    std::vector<Command> rows_;
};

// The launcher's own table of every command.
const CommandTable& commands();

// Dispatch against a given table (the launcher's, or a test's).
void dispatch(const CommandTable& table, Invocation call, Reply reply);

// The plain texts of argument and state failures.
std::string args_error_text(std::string_view key, std::string_view command, std::string_view inner);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string state_missing_text(std::string_view command);
std::string not_found_text(std::string_view command);

namespace detail {

template <class P>
constexpr bool is_state = std::is_same_v<std::remove_cvref_t<P>, AppState>;
template <class P>
constexpr bool is_handle = std::is_same_v<std::remove_cvref_t<P>, AppHandle>;
template <class P>
constexpr bool is_install_cancel = std::is_same_v<std::remove_cvref_t<P>, InstallCancel>;
template <class P>
constexpr bool is_json_arg = !is_state<P> && !is_handle<P> && !is_install_cancel<P>;
// What a body is given as a value of its own rather than a reference into the call.
template <class P>
constexpr bool is_by_value = is_json_arg<P> || is_install_cancel<P>;

template <class P>
using Slot = std::conditional_t<is_by_value<P>, std::optional<std::remove_cvref_t<P>>, std::remove_reference_t<P>*>;

template <class T>
std::expected<T, std::string> json_arg(const Call& c, std::string_view key) {
    if (!c.args) return std::unexpected(args_error_text(key, c.command, bytes_payload_text(c.command, key)));
    const json::Value* v = json::find(*c.args, key);
    if constexpr (json::is_optional<T>) {
        if (!v || v->is_null()) return T{};
    } else {
        if (!v) return std::unexpected(args_error_text(key, c.command, missing_key_text(c.command, key)));
    }
    auto r = json::decode<T>(*v);
    if (!r) return std::unexpected(args_error_text(key, c.command, r.error()));
    return std::move(*r);
}

template <class P>
bool fill(Slot<P>& slot, const Call& c, const std::vector<std::string_view>& keys, std::size_t& next,
          std::string& error) {
    if constexpr (is_handle<P>) {
        if (!c.handle) {
            error = "no application handle";
            return false;
        }
        slot = c.handle;
        return true;
    } else if constexpr (is_state<P>) {
        if (!c.st) {
            error = state_missing_text(c.command);
            return false;
        }
        slot = c.st;
        return true;
    } else if constexpr (is_install_cancel<P>) {
        slot = c.install_cancel;
        return true;
    } else {
        auto r = json_arg<std::remove_cvref_t<P>>(c, keys[next++]);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        slot.emplace(std::move(*r));
        return true;
    }
}

template <class P>
decltype(auto) take(Slot<P>& slot) {
    if constexpr (is_by_value<P>) return std::move(*slot);
    else return *slot;
}

template <class R>
Answer to_answer(Result<R>&& r) {
    if (!r) return Answer{std::move(r.error())};
    if constexpr (std::is_void_v<R>) return Answer{json::Value(nullptr)};
    else if constexpr (std::is_same_v<R, json::Value>) return Answer{std::move(*r)};  // never copied
    else if constexpr (std::is_same_v<R, json::Written>) return Answer{std::move(*r)};
    else return Answer{json::to_value(*r)};
}

template <class R, class... P>
Body bind_fn(Result<R> (*fn)(P...), std::vector<std::string_view> keys) {
    constexpr std::size_t json_args = (std::size_t{0} + ... + (is_json_arg<P> ? 1 : 0));
    // A row whose keys do not match its body is a bug in the table itself.
    if (keys.size() != json_args) std::abort();
    return [fn, keys = std::move(keys)](const Call& c) -> Answer {
        std::tuple<Slot<P>...> slots;
        std::size_t next = 0;
        std::string error;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (fill<P>(std::get<I>(slots), c, keys, next, error) && ...);
        }(std::index_sequence_for<P...>{});
        if (!ok) return Answer{std::move(error)};
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return to_answer(fn(take<P>(std::get<I>(slots))...));
        }(std::index_sequence_for<P...>{});
    };
}

template <class R, class... P>
constexpr bool takes_install_cancel(Result<R> (*)(P...)) {
    return (is_install_cancel<P> || ...);
}

}  // namespace detail

// A table row's body: `bind<&commands::area::name>({"key", ...})`.
template <auto Fn>
Binding bind(std::initializer_list<std::string_view> keys = {}) {
    std::vector<std::string_view> list(keys);
    return {detail::bind_fn(Fn, list), list, detail::takes_install_cancel(Fn)};
}

}  // namespace qelm::app
