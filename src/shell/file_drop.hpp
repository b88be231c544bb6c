#pragma once
// Files dragged onto the window: the page cannot learn the paths of dropped files, so the
// shell takes file drags itself and reports them ("enter", "drop" with the local paths,
// "leave"). Other drags (text, links inside the page) stay with the web view.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace qelm::shell {

class FileDrop {
public:
    using Report = std::function<void(const std::string& type, const std::vector<std::string>& paths)>;

    FileDrop(GtkWidget* view, Report report);
    FileDrop(const FileDrop&) = delete;
    FileDrop& operator=(const FileDrop&) = delete;

private:
    static gboolean on_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer self);
    static void on_leave(GtkWidget*, GdkDragContext* ctx, guint time, gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer self);
    static void on_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                        gpointer self);
    static bool carries_files(GdkDragContext* ctx);

    Report report_;
    bool inside_ = false;        // a file drag is over the window
    bool leave_pending_ = false;  // a leave that a drop may still follow
    bool awaiting_data_ = false;
};

// Local paths of a text/uri-list: file:// addresses only, in order; comments skipped.
std::vector<std::string> local_paths_of_uri_list(const std::string& text);

}  // namespace qelm::shell
