/*
 * Moves callables onto the thread that owns GLib's default main context, queuing each one as a
 * one-shot idle source at default priority.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdlib>

#include "platform/log.hpp"

namespace qelm::shell {

namespace {

// Runs the job once. G_SOURCE_REMOVE then drops the source, and GLib calls free_job to delete the
// heap-held function.
gboolean run_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void assert_main_thread(std::source_location where) {
    if (on_main_thread()) return;
    log::line("qelm-launcher: {} ({}:{}) runs off the main thread", where.function_name(), where.file_name(),
              where.line());
    std::abort();
}

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) fn();
    else post_to_main(std::move(fn));
}

}  // namespace qelm::shell
