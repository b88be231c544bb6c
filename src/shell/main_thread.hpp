#pragma once
// Getting work onto the GTK main thread, where every GTK and WebKit call must happen.
#include <functional>
#include <source_location>

namespace qelm::shell {

// True on the thread running the launcher's main loop.
bool on_main_thread();

// Ends the process with the caller's place when called off the main thread: a GTK or
// WebKit call from a worker corrupts state long before anything visibly fails.
void assert_main_thread(std::source_location where = std::source_location::current());

// Runs `fn` on the main thread: at once when already there, else queued to the main loop
// (never inline on another thread, even while the loop is not running).
void run_on_main(std::function<void()> fn);

// Always queued, also from the main thread.
void post_to_main(std::function<void()> fn);

}  // namespace qelm::shell
