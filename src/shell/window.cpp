/*
 * Builds the borderless application window and drives it for the page: the constructor connects
 * GTK signals with `this` as user data, and their handlers keep a mutex-guarded WindowSnapshot of
 * visibility, minimized, maximized and focus state that any thread may copy. set_content adds the
 * web view and records each of its button presses, so start_drag and start_resize can hand the
 * real button, position and time to GTK. After the destroy signal window_ is null, and every
 * window action checks it and returns without effect.
 */
#include "shell/window.hpp"

#include <array>
#include <utility>

#include "platform/glib_ptr.hpp"
#include "shell/main_thread.hpp"

namespace qelm::shell {

namespace {
// Used as the geometry-hint minimum below, so the window manager refuses to shrink the window past
// 1024 by 680.
constexpr int default_width = 1280, default_height = 800;
constexpr int min_width = 1024, min_height = 680;
// Painted behind the content through an application-priority style provider.
constexpr const char* background_css = "window { background-color: #07090D; }";
}  // namespace

MainWindow::MainWindow(GtkApplication* app, GdkPixbuf* icon, Handlers handlers) : handlers_(std::move(handlers)) {
    assert_main_thread();
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, "Qelm Client");
    gtk_window_set_default_size(window_, default_width, default_height);
    GdkGeometry geo{};
    geo.min_width = min_width;
    geo.min_height = min_height;
    // Only the min_width and min_height fields are read, because GDK_HINT_MIN_SIZE is the sole
    // flag passed.
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, TRUE);
    // No title bar or frame, so moving and resizing go through start_drag and start_resize at the
    // page's request.
    gtk_window_set_decorated(window_, FALSE);
    if (icon) gtk_window_set_icon(window_, icon);

    // The style context keeps its own reference to the provider, so the local wrapper may drop
    // this one when the constructor ends.
    glib::Object<GtkCssProvider> css(gtk_css_provider_new());
    // A length of -1 reads the string up to its terminator; with a null error argument, a parse
    // failure is not reported.
    gtk_css_provider_load_from_data(css.get(), background_css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // The return value of on_delete decides whether the window closes.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
    // One handler for both signals; it reads the widget's current visibility rather than which
    // signal fired.
    g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
    g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
}

void MainWindow::set_content(GtkWidget* view) {
    assert_main_thread();
    // After destroy there is no container left to add to.
    if (!window_) return;
    gtk_container_add(GTK_CONTAINER(window_), view);
    // Seen before WebKit handles it, so a move asked for by the page uses the real press.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), this);
    // Children are not shown along with the window, so the view is shown here.
    gtk_widget_show(view);
}

// Runs f under the non-recursive mutex; f must not call update or snapshot itself, or the thread
// blocks on its own lock.
void MainWindow::update(const std::function<void(WindowSnapshot&)>& f) {
    std::lock_guard lock(mutex_);
    f(state_);
}

WindowSnapshot MainWindow::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // TRUE stops the close only when a handler is set and returns true; with no handler the window
    // always closes.
    return w->handlers_.close_requested && w->handlers_.close_requested() ? TRUE : FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // Clearing window_ turns every later action into a no-op, and the snapshot is reset to its
    // defaults, shown_or_hidden included.
    w->window_ = nullptr;
    w->update([](WindowSnapshot& s) { s = {}; });
}

gboolean MainWindow::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    w->update([e](WindowSnapshot& s) {
        // new_window_state is the whole state mask, so both flags are recomputed on every event;
        // returning FALSE lets other handlers see it.
        s.minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    });
    return FALSE;
}

void MainWindow::on_active(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    if (!w->window_) return;
    bool active = gtk_window_is_active(w->window_);
    w->update([active](WindowSnapshot& s) { s.focused = active; });
    // The focused handler runs only on gaining focus, and only after update has released the
    // mutex.
    if (active && w->handlers_.focused) w->handlers_.focused();
}

void MainWindow::on_visibility(GtkWidget* widget, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    bool visible = gtk_widget_get_visible(widget);
    w->update([visible](WindowSnapshot& s) {
        s.visible = visible;
        // A hide also clears focused.
        if (!visible) s.focused = false;
    });
}

gboolean MainWindow::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // Overwritten on every press and never cleared, so a later move the page asks for on its own
    // still starts from the last recorded press.
    w->press_ = {e->button, e->x_root, e->y_root, e->time};
    return FALSE;
}

void MainWindow::show() {
    assert_main_thread();
    if (!window_) return;
    // Marks that a show or hide was requested, before GTK acts on it.
    update([](WindowSnapshot& s) { s.shown_or_hidden = true; });
    gtk_widget_show(GTK_WIDGET(window_));
}

void MainWindow::hide() {
    assert_main_thread();
    if (!window_) return;
    update([](WindowSnapshot& s) { s.shown_or_hidden = true; });
    gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::minimize() {
    assert_main_thread();
    if (window_) gtk_window_iconify(window_);
}

void MainWindow::unminimize() {
    assert_main_thread();
    if (window_) gtk_window_deiconify(window_);
}

void MainWindow::focus() {
    assert_main_thread();
    // Only a visible window is presented, so focus never shows a hidden one.
    if (window_ && gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
}

void MainWindow::toggle_maximize() {
    assert_main_thread();
    if (!window_) return;
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

void MainWindow::close() {
    assert_main_thread();
    // Emits delete-event just as the close button does, so on_delete and its handler decide.
    if (window_) gtk_window_close(window_);
}

void MainWindow::pointer_press(guint& button, gint& x, gint& y, guint32& time) const {
    // A button of 0 is the Press default, meaning no press on the view has been recorded yet.
    if (press_.button != 0) {
        button = press_.button;
        // Root coordinates are truncated to whole pixels for GTK.
        x = static_cast<gint>(press_.x_root);
        y = static_cast<gint>(press_.y_root);
        time = press_.time;
        return;
    }
    // No press seen (the page asked on its own): start from where the pointer is.
    button = 1;
    time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Falls back to (0, 0) when the seat has no pointer device.
    x = y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
}

void MainWindow::start_drag() {
    assert_main_thread();
    if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    guint button;
    gint x, y;
    guint32 time;
    pointer_press(button, x, y, time);
    gtk_window_begin_move_drag(window_, static_cast<gint>(button), x, y, time);
}

void MainWindow::start_resize(std::string_view edge) {
    assert_main_thread();
    if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    // Names are matched exactly and case-sensitively.
    static constexpr std::array<std::pair<std::string_view, GdkWindowEdge>, 8> edges{{
        {"n", GDK_WINDOW_EDGE_NORTH},
        {"s", GDK_WINDOW_EDGE_SOUTH},
        {"e", GDK_WINDOW_EDGE_EAST},
        {"w", GDK_WINDOW_EDGE_WEST},
        {"ne", GDK_WINDOW_EDGE_NORTH_EAST},
        {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
        {"se", GDK_WINDOW_EDGE_SOUTH_EAST},
        {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
    }};
    for (const auto& [name, e] : edges) {
        // An unknown name such as "N" or "x" matches no entry, and the loop ends without starting
        // a resize.
        if (name != edge) continue;
        guint button;
        gint x, y;
        guint32 time;
        pointer_press(button, x, y, time);
        gtk_window_begin_resize_drag(window_, e, static_cast<gint>(button), x, y, time);
        return;
    }
}

}  // namespace qelm::shell
