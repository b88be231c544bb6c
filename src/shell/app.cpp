#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "core/app_handle.hpp"
#include "core/build_config.hpp"
#include "core/config.hpp"
#include "core/lib/autostart.hpp"
#include "core/lib/process_start.hpp"
#include "core/lib/restart.hpp"
#include "platform/env.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/file_drop.hpp"
#include "shell/main_thread.hpp"
#include "shell/policy.hpp"
#include "shell/tray.hpp"
#include "shell/web_view.hpp"
#include "shell/window.hpp"
#include "state/state.hpp"

namespace qelm::shell {

namespace {

namespace fs = std::filesystem;

constexpr auto window_snapshot =
    json::describe<WindowSnapshot>({"WindowSnapshot"}, json::req("visible", &WindowSnapshot::visible),
                                   json::req("minimized", &WindowSnapshot::minimized),
                                   json::req("maximized", &WindowSnapshot::maximized),
                                   json::req("focused", &WindowSnapshot::focused));

// WebKitWebDriver names its inspector server in the environment of the browser it starts.
bool started_for_automation(const EnvLookup& env, int argc, char** argv) {
    if (!env("WEBKIT_INSPECTOR_SERVER").value_or("").empty()) return true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") return true;
    return false;
}

// What the launcher is built with, put together once before the event loop starts.
struct AppContext {
    AssetSet ui{embedded::ui_files()};
    AssetSet test_page{embedded::test_page_files()};
    AssetSet icons{embedded::icon_files()};
};

// Builds the context on its own thread with an 8 MiB stack, and waits for it.
std::unique_ptr<AppContext> build_context() {
    struct Job {
        std::unique_ptr<AppContext> ctx;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->ctx = std::make_unique<AppContext>();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log::line("unable to create thread with 8MiB stack");
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.ctx->ui.find("/index.html")) {
        log::line("qelm-launcher: the embedded front end has no index.html");
        std::exit(101);
    }
    return std::move(job.ctx);
}

// Prints a moment of the start-up, on the clock the start-up benchmark reads.
void trace_moment(const char* what) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    log::line("qelm-launcher: {} at {}.{:09}", what, static_cast<long long>(ts.tv_sec), ts.tv_nsec);
}

// Once: the moment the window first maps, which is the moment the floor's window shows too.
void trace_first_map(GtkWidget* window, gpointer) {
    trace_moment("window shown");
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(trace_first_map), nullptr);
}

glib::Object<GdkPixbuf> load_pixbuf(const embedded::EmbeddedFile* file) {
    if (!file) return nullptr;
    auto bytes = decompress(*file);
    if (!bytes) return nullptr;
    glib::Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    // Closed in any case: a loader dropped open complains on standard error.
    bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!written || !closed) return nullptr;
    return glib::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The tray library wants an icon file: the window icon is written where this session keeps
// its runtime files.
fs::path write_tray_icon(const embedded::EmbeddedFile* file) {
    if (!file) return {};
    auto bytes = decompress(*file);
    if (!bytes) return {};
    auto icon = write_icon_file(fs::path(g_get_user_runtime_dir()), *bytes);
    return icon ? *icon : fs::path();
}

class Shell;

class ShellHandle : public AppHandle {
public:
    explicit ShellHandle(Shell* shell) : shell_(shell) {}
    void emit(std::string_view event, const json::Value& payload) override;
    void emit_text(std::string_view event, std::string payload_json) override;
    Result<WindowState> main_window_state() override;
    void main_window(WindowOp op) override;
    void exit(int code) override;
    void restart() override;

private:
    Shell* shell_;
};

class Shell {
public:
    explicit Shell(std::unique_ptr<AppContext> ctx) : ctx_(std::move(ctx)) {}

    int run(int argc, char** argv);

    // Main thread only.
    void show_main_window();
    void window_op(WindowOp op);
    void quit(int code);
    void restart_now();

    Bridge* bridge() const { return bridge_.get(); }
    MainWindow* window() const { return window_.get(); }

private:
    static gint on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self);
    void start_web();
    void start_primary(const std::vector<std::string>& args);
    void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
    std::expected<json::Value, std::string> page_window_request(const bridge::WindowRequest& req);
    void test_request(const json::Value& body, app::Reply reply);
    bool on_close_requested();
    void on_focused();

    std::unique_ptr<AppContext> ctx_;
    datadir::LocateInput locate_;
    std::optional<lib::StartConfig> start_config_;  // read for the web view, handed on to the setup
    GtkApplication* app_ = nullptr;
    std::shared_ptr<ShellHandle> handle_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<WebHost> web_;
    std::unique_ptr<FileDrop> file_drop_;
    std::unique_ptr<Tray> tray_;
    std::shared_ptr<AppState> state_;
    bool started_ = false;
    bool no_tray_noticed_ = false;
    int exit_code_ = 0;
};

void ShellHandle::emit(std::string_view event, const json::Value& payload) {
    if (Bridge* bridge = shell_->bridge()) bridge->emit(std::string(event), json::write(payload));
}

void ShellHandle::emit_text(std::string_view event, std::string payload_json) {
    if (Bridge* bridge = shell_->bridge()) bridge->emit(std::string(event), std::move(payload_json));
}

Result<WindowState> ShellHandle::main_window_state() {
    auto* w = shell_->window();
    if (!w) return WindowState{false, false, false};
    auto s = w->snapshot();
    return WindowState{s.visible, s.minimized, s.focused, s.shown_or_hidden};
}

void ShellHandle::main_window(WindowOp op) {
    run_on_main([shell = shell_, op] { shell->window_op(op); });
}

void ShellHandle::exit(int code) {
    run_on_main([shell = shell_, code] { shell->quit(code); });
}

void ShellHandle::restart() {
    if (on_main_thread()) shell_->restart_now();
    else post_to_main([shell = shell_] { shell->restart_now(); });
}

int Shell::run(int argc, char** argv) {
    // A WebDriver start the launcher will not serve would leave the driver waiting for ever.
    // Checked before any set-up: the configuration is only read once this start is served.
    EnvLookup env = env::process();
    bool allowed = lib::read_test_facilities(env, env::flag(env("QELM_DEV"))).automation;
    if (!allowed && started_for_automation(env, argc, argv)) {
        log::line("qelm-launcher: started for automation, which only QELM_DEV=1 with QELM_TEST_AUTOMATION=1 allows");
        return 2;
    }
    handle_ = std::make_shared<ShellHandle>(this);
    // The window's class is the application's id, whatever the program's file is called, so the
    // desktop's menu entry (its StartupWMClass) groups the window under it.
    g_set_prgname(build::app_id);
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    app_ = gtk_application_new(build::app_id, flags);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);

    // A start that will become the first instance needs a display; a later one hands over
    // without ever opening one.
    glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bool other_running = false;
    if (bus) {
        glib::Variant r(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", build::app_id), G_VARIANT_TYPE("(b)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        if (r) {
            gboolean owned = FALSE;
            g_variant_get(r.get(), "(b)", &owned);
            other_running = owned;
        }
    }
    // Every window's class is the application's id, the display's leader window included: opening
    // the display names that window after the program's class, which GTK takes from --class.
    std::string program = build::app_id, class_arg = std::string("--class=") + build::app_id;
    std::array<char*, 3> init_args{program.data(), class_arg.data(), nullptr};
    int init_argc = 2;
    char** init_argv = init_args.data();
    if (!other_running && !gtk_init_check(&init_argc, &init_argv)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!display || !*display) && (!wayland || !*wayland))
            log::line(
                "qelm-launcher: no display available: neither DISPLAY nor WAYLAND_DISPLAY is set. "
                "Start the launcher from a desktop session (or under Xvfb).");
        else
            log::line("qelm-launcher: cannot open the display {}. Start the launcher from a desktop session.",
                      display && *display ? display : wayland);
        return 1;
    }
    // The web process takes longest to come up: the page starts loading before the name is
    // registered and the core is set up, which both run meanwhile. No page request is handled
    // before the event loop runs, and by then the first instance is set up.
    if (!other_running) {
        // This thread runs the event loop: it holds the loop's context from now on, so work
        // meant for the main thread is recognised before the loop starts.
        g_main_context_acquire(g_main_context_default());
        start_web();
    }

    glib::Error err;
    if (!g_application_register(G_APPLICATION(app_), nullptr, glib::out(err))) {
        log::line("error while running the Qelm launcher: {}", glib::message(err));
        std::abort();
    }
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    if (started_) status = exit_code_;
    std::fflush(stdout);
    std::fflush(stderr);
    // Workers may still be sleeping or parked; nothing of the launcher needs to run at exit.
    std::_Exit(status);
}

gint Shell::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    if (g_application_command_line_get_is_remote(cl)) {
        const gchar* cwd = g_application_command_line_get_cwd(cl);
        shell->on_second_instance(args, cwd ? cwd : "");
        return 0;
    }
    shell->start_primary(args);
    return 0;
}

void Shell::start_web() {
    assert_main_thread();
    locate_ = datadir::LocateInput::from_process();
    auto start = lib::read_start_config(locate_);
    if (!start) {
        log::line("qelm-launcher: {}", start.error().display());
        std::abort();
    }
    start_config_ = std::move(*start);
    const AppConfig& config = start_config_->config;
    const TestFacilities& test = config.test;

    bridge_ = std::make_unique<Bridge>(
        bridge::new_key(),
        [this](std::string command, std::optional<json::Value> args, app::Reply reply) {
            // Only a start that handed over to the first instance has no state here.
            if (!state_) return reply({AppError::internal("the launcher is not set up")});
            app::dispatch(app::Invocation{.command = std::move(command),
                                          .args = std::move(args),
                                          .st = state_,
                                          .handle = handle_},
                          std::move(reply));
        },
        [this](const bridge::WindowRequest& r) { return page_window_request(r); });

    WebViewOptions opt;
    opt.data_dir = start_config_->paths.app_dir / "webview";
    opt.cache_dir = fs::path(g_get_user_cache_dir()) / build::app_id / "webview";
    opt.assets = test.page ? &ctx_->test_page : &ctx_->ui;
    opt.csp = content_security_policy(PolicyInputs{config.api_base, config.web_base, config.domain,
                                                   config.endpoints.texture_host, build::player_count_origin});
    opt.bridge = bridge_.get();
    opt.languages = bridge::preferred_languages([](const char* n) { return std::getenv(n); });
    opt.dev = config.dev;
    opt.automation = test.automation;
    opt.automation_ended = [this] { quit(0); };
    web_ = std::make_unique<WebHost>(std::move(opt));
    web_->load_app();
}

void Shell::start_primary(const std::vector<std::string>& args) {
    if (started_) return;
    started_ = true;

    assert_main_thread();
    // Started here when the name had an owner at first that has gone since.
    if (!web_) start_web();
    auto icon = load_pixbuf(ctx_->icons.find("/32x32.png"));
    if (icon) gtk_window_set_default_icon(icon.get());
    window_ = std::make_unique<MainWindow>(app_, icon.get(),
                                           MainWindow::Handlers{[this] { return on_close_requested(); },
                                                                [this] { on_focused(); }});

    lib::SetupInput in;
    in.args = args;
    in.locate = locate_;
    in.start = std::move(start_config_);
    in.handle = handle_;
    in.create_tray = [this](AppState& st) -> Status {
        auto tray = Tray::create(st.config.test.tray_library, write_tray_icon(ctx_->icons.find("/32x32.png")),
                                 Tray::Handlers{[this](std::string_view id) {
                                     if (id == "open") show_main_window();
                                     else if (id == "quit") quit(0);
                                 }});
        if (!tray) return fail(tray.error());
        tray_ = std::move(*tray);
        return {};
    };
    in.apply_autostart = [env = in.locate.env](bool wanted) { lib::apply_autostart(env, wanted); };
    auto state = lib::setup_app(std::move(in));
    if (!state) {
        log::line("qelm-launcher: {}", state.error().display());
        std::abort();
    }
    state_ = *state;

    const TestFacilities& test = state_->config.test;
    if (test.trace_startup) {
        // The start-up benchmark reads when the page got its first application information.
        bridge_->set_answered_hook([done = false](const std::string& command) mutable {
            if (done || command != "app_info") return;
            done = true;
            trace_moment("first app_info answered");
        });
        g_signal_connect(window_->gtk(), "map", G_CALLBACK(trace_first_map), nullptr);
    }
    if (test.hooks) {
        bridge_->set_test_requests([this](const json::Value& b, app::Reply r) { test_request(b, std::move(r)); });
        // Reachable over the session bus (org.gtk.Actions), so a test can restart a launcher
        // that no WebDriver session drives; asked from a worker, as the core's commands do.
        glib::Object<GSimpleAction> restart(g_simple_action_new("test-restart", nullptr));
        g_signal_connect(restart.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                             runtime::spawn(
                                 [handle = static_cast<Shell*>(self)->handle_] { lib::restart_app(*handle); });
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(restart.get()));
    }

    window_->set_content(GTK_WIDGET(web_->view()));
    file_drop_ = std::make_unique<FileDrop>(GTK_WIDGET(web_->view()),
                                            [this](const std::string& type, const std::vector<std::string>& paths) {
                                                json::Value payload = json::Value::object();
                                                payload["type"] = type;
                                                payload["paths"] = paths;
                                                handle_->emit("window://file-drop", payload);
                                            });
}

void Shell::on_second_instance(const std::vector<std::string>& args, const std::string&) {
    for (const auto& a : args)
        if (a == "--minimized") return;
    show_main_window();
}

void Shell::show_main_window() {
    lib::STARTED_MINIMIZED = false;
    if (!window_) return;
    window_->show();
    window_->unminimize();
    window_->focus();
}

void Shell::window_op(WindowOp op) {
    if (!window_) return;
    switch (op) {
        case WindowOp::show: window_->show(); break;
        case WindowOp::hide: window_->hide(); break;
        case WindowOp::minimize: window_->minimize(); break;
        case WindowOp::unminimize: window_->unminimize(); break;
        case WindowOp::focus: window_->focus(); break;
        case WindowOp::close: window_->close(); break;
    }
}

std::expected<json::Value, std::string> Shell::page_window_request(const bridge::WindowRequest& req) {
    using K = bridge::WindowOpKind;
    // The requests the launcher also makes go through its own operations.
    switch (req.op) {
        case K::show:
            window_op(WindowOp::show);
            window_op(WindowOp::focus);
            break;
        case K::focus: window_op(WindowOp::focus); break;
        case K::hide: window_op(WindowOp::hide); break;
        case K::minimize: window_op(WindowOp::minimize); break;
        case K::close: window_op(WindowOp::close); break;
        case K::toggle_maximize: window_->toggle_maximize(); break;
        case K::start_drag: window_->start_drag(); break;
        case K::start_resize: window_->start_resize(req.edge); break;
        case K::state: {
            return window_snapshot.write(window_->snapshot());
        }
    }
    return json::Value(nullptr);
}

// Test facility: what the end-to-end tests ask of the core beyond the page's own commands.
void Shell::test_request(const json::Value& body, app::Reply reply) {
    const json::Value* op = json::find(body, "op");
    std::string name = op && op->is_string() ? op->get<std::string>() : "";
    if (name == "emit") {
        const json::Value* events = json::find(body, "events");
        json::Value list = events && events->is_array() ? *events : json::Value::array();
        runtime::spawn([handle = handle_, list, reply = std::move(reply)] {
            for (const auto& e : list) {
                const json::Value* n = json::find(e, "event");
                const json::Value* p = json::find(e, "payload");
                if (n && n->is_string()) handle->emit(n->get<std::string>(), p ? *p : json::Value(nullptr));
            }
            reply({json::Value(nullptr)});
        });
        return;
    }
    if (name == "answer") {
        // Answers from a worker with what it was given: a value, an error record or a text.
        const json::Value* value = json::find(body, "value");
        const json::Value* error = json::find(body, "error");
        const json::Value* text = json::find(body, "text");
        app::Answer answer{value ? *value : json::Value(nullptr)};
        if (error && error->is_string()) answer = {AppError::invalid(error->get<std::string>())};
        else if (text && text->is_string()) answer = {text->get<std::string>()};
        runtime::spawn([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
        return;
    }
    if (name == "pending_friends") {
        // What a friend request does while the window is in the background.
        lib::PENDING_FRIENDS_NAV = true;
        reply({json::Value(nullptr)});
        return;
    }
    if (name == "restart") {
        runtime::spawn([handle = handle_, reply = std::move(reply)] { lib::restart_app(*handle); });
        return;
    }
    reply({std::string("unknown test op ") + name});
}

bool Shell::on_close_requested() {
    if (!state_) return false;
    if (!lib::settings_snapshot(*state_).run_in_background) return false;
    // Hidden with no icon to bring it back, the launcher would be lost to the player.
    if (!tray_ || !tray_->shown()) {
        if (tray_ && !no_tray_noticed_)
            log::line("qelm-launcher: no tray icon is shown; closing the window quits the launcher");
        no_tray_noticed_ = true;
        return false;
    }
    window_->hide();
    return true;
}

void Shell::on_focused() {
    if (state_) lib::on_main_window_focused(*state_);
}

void Shell::quit(int code) {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
}

void Shell::restart_now() {
    lib::restart_process(lib::launcher_program(), lib::start_info().args, [this] {
        // Give up the single-instance name first, so the new launcher does not hand itself
        // over to this one while it is ending.
        if (GDBusConnection* conn = g_application_get_dbus_connection(G_APPLICATION(app_))) {
            glib::Variant(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", build::app_id), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        }
    });
}

// Without a GPU render node WebKit's DMA-BUF renderer falls back to shared-memory buffers, which
// under software GL cost the web process about 200 MiB and most of its frame rate. A user's own
// setting of the variable wins.
void skip_dmabuf_renderer_without_gpu() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return;
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

}  // namespace

int run(int argc, char** argv) {
    lib::record_start(argc, argv);
    skip_dmabuf_renderer_without_gpu();
    auto ctx = build_context();
    // The shell lives until the process ends; workers may reach it until the very last moment.
    auto* shell = new Shell(std::move(ctx));
    return shell->run(argc, argv);
}

}  // namespace qelm::shell
