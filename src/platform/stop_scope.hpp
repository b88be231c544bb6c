#pragma once
// The calling thread's stop: a workflow states its cancel once, around all it does, and the
// work below it that may take long (a request, an archive entry streaming, a file being
// checked) looks at it by itself, so none can leave it out. The blocking pool carries the
// stop of the thread that hands it a job (`runtime::post_blocking`), so work moved there
// keeps its cancel.
#include <stop_token>
#include <vector>

namespace qelm::runtime {

class StopScope {
public:
    // The stops of a thread's scopes, as another thread takes them on.
    using Carried = std::vector<std::stop_token>;

    // While it lives, `stop` counts for this thread. Scopes nest; each one counts.
    explicit StopScope(std::stop_token stop);
    // Takes on the stops that `carried()` gave on another thread.
    explicit StopScope(Carried stops);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    // Whether a scope of the calling thread asks to stop.
    static bool stop_requested();
    // Whether the calling thread has a scope that may ever ask.
    static bool stop_possible();
    // The stops of the calling thread's scopes, for work it hands to another thread.
    static Carried carried();

private:
    Carried stops_;
    const StopScope* outer_;
};

}  // namespace qelm::runtime
