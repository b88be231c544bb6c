#include "shell/main_thread.hpp"

#include <glib.h>

namespace qelm::shell {

namespace {

gboolean run_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) fn();
    else post_to_main(std::move(fn));
}

}  // namespace qelm::shell
