#pragma once
// The tray icon with "Open Qelm" and "Quit Qelm", through libayatana-appindicator3 (or
// libappindicator3) loaded at run time: without the library the launcher runs without a
// tray and says so once.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/glib_ptr.hpp"

namespace qelm::shell {

class Tray {
public:
    struct Handlers {
        std::function<void(std::string_view item_id)> menu;  // "open" or "quit"
    };

    // None (after one notice on standard error) when no indicator library can be loaded;
    // an error when the library is there but the icon or its menu cannot be made.
    static Result<std::unique_ptr<Tray>> create(const std::string& library_override,
                                                const std::filesystem::path& icon_png, Handlers handlers);

    ~Tray();

    // Whether a tray host shows the icon now. Without one the icon is nowhere to be seen.
    bool shown() const { return connected_; }
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

private:
    Tray() = default;
    static void on_item(GtkMenuItem* item, gpointer self);
    static void on_connection(GObject* indicator, gboolean connected, gpointer self);

    Handlers handlers_;
    glib::Object<GtkWidget> menu_;
    glib::Object<GObject> indicator_;  // dropped before its menu
    bool connected_ = false;
};

// Puts the icon the tray library reads into the launcher's folder in the session's runtime
// folder (`runtime_dir`/<app id>, made when missing) as "qelm-launcher.png", whole or not at
// all: whatever stands at its names or at the folder's is replaced, never written through.
// Answers the icon's path.
Result<std::filesystem::path> write_icon_file(const std::filesystem::path& runtime_dir, std::string_view png);

}  // namespace qelm::shell
