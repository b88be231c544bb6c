#include "shell/tray.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "core/build_config.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "shell/main_thread.hpp"

namespace qelm::shell {

namespace {

// The library's enum values, copied: its headers are not needed to build.
constexpr int category_application_status = 0;
constexpr int status_active = 1;

struct Api {
    GObject* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(GObject*, int) = nullptr;
    void (*set_menu)(GObject*, GtkMenu*) = nullptr;
    void (*set_title)(GObject*, const char*) = nullptr;
    void (*set_icon_theme_path)(GObject*, const char*) = nullptr;
    void (*set_icon_full)(GObject*, const char*, const char*) = nullptr;
};

// Loaded once and never unloaded: the library registers types with GObject.
const Api* load(const std::string& override_name, std::string& error) {
    static Api api;
    static bool loaded = false;
    if (loaded) return &api;
    std::vector<std::string> names;
    if (!override_name.empty()) names.push_back(override_name);
    else names.assign(std::begin(build::tray_libraries), std::end(build::tray_libraries));
    void* h = nullptr;
    for (const auto& n : names) {
        h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) break;
        const char* e = dlerror();
        if (error.empty() && e) error = e;
    }
    if (!h) return nullptr;
    api.indicator_new = reinterpret_cast<decltype(api.indicator_new)>(dlsym(h, "app_indicator_new"));
    api.set_status = reinterpret_cast<decltype(api.set_status)>(dlsym(h, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(h, "app_indicator_set_menu"));
    api.set_title = reinterpret_cast<decltype(api.set_title)>(dlsym(h, "app_indicator_set_title"));
    api.set_icon_theme_path =
        reinterpret_cast<decltype(api.set_icon_theme_path)>(dlsym(h, "app_indicator_set_icon_theme_path"));
    api.set_icon_full = reinterpret_cast<decltype(api.set_icon_full)>(dlsym(h, "app_indicator_set_icon_full"));
    if (!api.indicator_new || !api.set_status || !api.set_menu) {
        error = "the indicator library lacks app_indicator_new, _set_status or _set_menu";
        return nullptr;
    }
    loaded = true;
    return &api;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const std::string& library_override, const std::filesystem::path& icon_png,
                                           Handlers handlers) {
    assert_main_thread();
    std::string error;
    const Api* api = load(library_override, error);
    if (!api) {
        log::line("qelm-launcher: no tray icon ({}); closing the window quits the launcher", error);
        return std::unique_ptr<Tray>();
    }
    std::unique_ptr<Tray> tray(new Tray());
    tray->handlers_ = std::move(handlers);

    tray->menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    struct Item {
        const char* id;
        const char* label;
    };
    for (Item item : {Item{"open", "Open Qelm"}, Item{"quit", "Quit Qelm"}}) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.label);
        g_object_set_data(G_OBJECT(w), "qelm-item", const_cast<char*>(item.id));
        g_signal_connect(w, "activate", G_CALLBACK(on_item), tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), w);
        gtk_widget_show(w);
    }

    std::string icon_name = icon_png.empty() ? "applications-games" : icon_png.stem().string();
    // The item's id is the application's: without a tray host the library shows the icon in a
    // window of its own, whose class it takes from this id, and the desktop groups windows by class.
    tray->indicator_.reset(api->indicator_new(build::app_id, icon_name.c_str(), category_application_status));
    GObject* indicator = tray->indicator_.get();
    if (!indicator) return fail(AppError::internal("the tray icon could not be created"));
    if (!icon_png.empty() && api->set_icon_theme_path) {
        api->set_icon_theme_path(indicator, icon_png.parent_path().c_str());
        if (api->set_icon_full) api->set_icon_full(indicator, icon_name.c_str(), "Qelm Client");
    }
    // Whether a tray host took the icon is known only later, from the library's signal.
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection), tray.get());
    if (api->set_title) api->set_title(indicator, "Qelm Client");
    api->set_menu(indicator, GTK_MENU(tray->menu_.get()));
    api->set_status(indicator, status_active);
    return tray;
}

Tray::~Tray() = default;

void Tray::on_connection(GObject*, gboolean connected, gpointer self) {
    static_cast<Tray*>(self)->connected_ = connected;
}

void Tray::on_item(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qelm-item"));
    if (id && tray->handlers_.menu) tray->handlers_.menu(id);
}

Result<std::filesystem::path> write_icon_file(const std::filesystem::path& runtime_dir, std::string_view png) {
    // The session's runtime folder is the system's; the folder in it is ours and is reached
    // beneath it, so a link planted in its place is replaced rather than written through.
    files::add_own_root(runtime_dir);
    std::filesystem::path dir = runtime_dir / build::app_id;
    std::filesystem::path target = dir / "qelm-launcher.png", tmp = dir / "qelm-launcher.png.tmp";
    // Renamed into place, so the tray library never reads half an icon.
    TRY(files::write_file(tmp, png));
    TRY(files::rename(tmp, target));
    return target;
}

}  // namespace qelm::shell
