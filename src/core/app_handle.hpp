#pragma once
// How the core reaches the window and the page. The desktop shell implements it; tests and
// qelm-cli use a recording stand-in. Every call is best effort and may come from any thread.
#include <string>
#include <utility>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json_fwd.hpp"

namespace qelm {

struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = true;
    // Shown or hidden on request since it was made (by the page, the tray, a game's launch): its
    // visibility is then that request's.
    bool shown_or_hidden = false;
};

enum class WindowOp { show, hide, minimize, unminimize, focus, close };

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event to every listener of the page; a null payload means "no payload".
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    // The same for a payload already written as compact JSON text, as a busy stream of
    // events writes it; by default the text is read back into a value for `emit`.
    virtual void emit_text(std::string_view event, std::string payload_json);

    // The window's answer, or an error when it could not answer.
    virtual Result<WindowState> main_window_state() = 0;
    virtual void main_window(WindowOp op) = 0;

    // Ends the process with `code` after the event loop has run what is queued.
    virtual void exit(int code) = 0;

    // Starts the launcher again with this process's arguments and ends this process with
    // status 0. On the main thread it does not return; from any other thread it hands the
    // work to the main thread and returns (lib::restart_app then parks the caller).
    virtual void restart() { exit(0); }
};

}  // namespace qelm
