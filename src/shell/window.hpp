#pragma once
// The main window `main`: borderless, hidden at creation, moved and resized by the page.
// Every method runs on the main thread; the state cache may be read from any thread.
#include <gtk/gtk.h>

#include <functional>
#include <mutex>
#include <string_view>

namespace qelm::shell {

struct WindowSnapshot {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool shown_or_hidden = false;  // on request, since the window was made
};

class MainWindow {
public:
    struct Handlers {
        // Close asked for (title-bar button, window manager, page): true keeps the window.
        std::function<bool()> close_requested;
        std::function<void()> focused;
    };

    MainWindow(GtkApplication* app, GdkPixbuf* icon, Handlers handlers);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* gtk() const { return window_; }
    bool alive() const { return window_ != nullptr; }
    void set_content(GtkWidget* view);

    void show();
    void hide();
    void minimize();
    void unminimize();
    void focus();
    void toggle_maximize();
    void close();  // as the close button: the close handler decides
    void start_drag();
    void start_resize(std::string_view edge);

    WindowSnapshot snapshot() const;

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static void on_visibility(GtkWidget*, gpointer self);
    static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self);

    void update(const std::function<void(WindowSnapshot&)>& f);
    void pointer_press(guint& button, gint& x, gint& y, guint32& time) const;

    GtkWindow* window_ = nullptr;
    Handlers handlers_;
    mutable std::mutex mutex_;
    WindowSnapshot state_;
    // The page's last mouse press, for a move or resize it asks for while the button is held.
    struct Press {
        guint button = 0;
        gdouble x_root = 0, y_root = 0;
        guint32 time = 0;
    } press_;
};

}  // namespace qelm::shell
