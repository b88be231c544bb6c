/*
 * Takes file drags away from the web view and reports them through the callback given at
 * construction as "enter", "drop" with local paths, and "leave". A motion marks the drag as inside
 * and accepts it as a copy. A leave is deferred through the main loop, so a drop that follows it
 * cancels the report. A drop requests the uri-list data, and on_data turns it into paths, finishes
 * the drag and reports. The flags inside_, leave_pending_ and awaiting_data_ are the only shared
 * state, and the constructor must run on the main thread.
 */
#include "shell/file_drop.hpp"

#include <sstream>
#include <string_view>

#include "platform/glib_ptr.hpp"
#include "shell/main_thread.hpp"

namespace qelm::shell {

namespace {
GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }
}  // namespace

std::vector<std::string> local_paths_of_uri_list(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // g_filename_from_uri fills host through glib::out and leaves it null when the URI names
        // no host.
        glib::Chars host;
        glib::Chars path(g_filename_from_uri(line.c_str(), glib::out(host), nullptr));
        // A file on another machine has no path here.
        if (path && (!host || std::string_view(host.get()) == "localhost")) out.emplace_back(path.get());
    }
    return out;
}

FileDrop::FileDrop(GtkWidget* view, Report report) : report_(std::move(report)) {
    assert_main_thread();
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

// True when any target offered by the drag is text/uri-list. Drags that offer only text or links
// give false and stay with the web view.
bool FileDrop::carries_files(GdkDragContext* ctx) {
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
    auto* d = static_cast<FileDrop*>(self);
    // Returning FALSE leaves drags without files to the web view's own handlers.
    if (!carries_files(ctx)) return FALSE;
    // A motion after a leave means the pointer came back, so any queued leave report is cancelled.
    // Enter is reported only on the first motion while not inside.
    d->leave_pending_ = false;
    if (!d->inside_) {
        d->inside_ = true;
        d->report_("enter", {});
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void FileDrop::on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
    auto* d = static_cast<FileDrop*>(self);
    if (!d->inside_) return;
    // A drop comes right after a leave; only a leave that no drop follows is reported.
    d->leave_pending_ = true;
    // The leave is not reported now but by a job on a later main-loop turn. If on_motion or
    // on_drop clears leave_pending_ before that job runs, nothing is reported and inside_ stays
    // set.
    post_to_main([d] {
        if (!d->leave_pending_) return;
        d->leave_pending_ = false;
        d->inside_ = false;
        d->report_("leave", {});
    });
    // Stopping emission keeps later drag-leave handlers on the view from seeing this file drag.
    g_signal_stop_emission_by_name(w, "drag-leave");
    (void)ctx;
}

gboolean FileDrop::on_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
    auto* d = static_cast<FileDrop*>(self);
    if (!carries_files(ctx)) return FALSE;
    d->leave_pending_ = false;
    // on_data acts only while this flag is set, so data deliveries that this drop did not request
    // pass through.
    d->awaiting_data_ = true;
    // The data arrives later through the drag-data-received signal, handled in on_data.
    gtk_drag_get_data(w, ctx, uri_list(), time);
    return TRUE;
}

void FileDrop::on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                       gpointer self) {
    auto* d = static_cast<FileDrop*>(self);
    if (!d->awaiting_data_) return;
    d->awaiting_data_ = false;
    d->inside_ = false;
    std::vector<std::string> paths;
    gint len = 0;
    const guchar* raw = data ? gtk_selection_data_get_data_with_length(data, &len) : nullptr;
    // Exactly len bytes are copied into a string, so the selection data need not be
    // NUL-terminated.
    if (raw && len > 0) paths = local_paths_of_uri_list(std::string(reinterpret_cast<const char*>(raw), len));
    // The drag succeeds only when at least one local path was found; FALSE for delete tells the
    // source to keep its files.
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    g_signal_stop_emission_by_name(w, "drag-data-received");
    // "drop" is reported even with an empty list, for example when every URI named another
    // machine.
    d->report_("drop", paths);
}

}  // namespace qelm::shell
