/*
 * Keeps each thread's scopes as a thread-local chain, innermost first, each linking to the one it
 * was created inside; the static queries walk the whole chain, so a stop in any enclosing scope
 * counts.
 */
#include "platform/stop_scope.hpp"

#include <algorithm>

namespace qelm::runtime {
namespace {

// The innermost scope of this thread; each holds the one around it.
thread_local const StopScope* innermost_scope = nullptr;

}  // namespace

StopScope::StopScope(std::stop_token stop) : StopScope(Carried{std::move(stop)}) {}

// Scopes must end in reverse order of creation, since the destructor restores the chain to outer_.
StopScope::StopScope(Carried stops) : stops_(std::move(stops)), outer_(innermost_scope) { innermost_scope = this; }

StopScope::~StopScope() { innermost_scope = outer_; }

bool StopScope::stop_requested() {
    for (const StopScope* s = innermost_scope; s; s = s->outer_)
        if (std::ranges::any_of(s->stops_, [](const std::stop_token& t) { return t.stop_requested(); })) return true;
    return false;
}

bool StopScope::stop_possible() {
    for (const StopScope* s = innermost_scope; s; s = s->outer_)
        if (std::ranges::any_of(s->stops_, [](const std::stop_token& t) { return t.stop_possible(); })) return true;
    return false;
}

StopScope::Carried StopScope::carried() {
    Carried out;
    // Tokens that can never stop are left out, so a thread without a stoppable scope carries
    // nothing.
    for (const StopScope* s = innermost_scope; s; s = s->outer_)
        for (const std::stop_token& t : s->stops_)
            if (t.stop_possible()) out.push_back(t);
    return out;
}

}  // namespace qelm::runtime
