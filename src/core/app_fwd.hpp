#pragma once
// The application's state and its handle, declared for the headers that only pass them on.
namespace qelm {
struct AppState;
class AppHandle;
}  // namespace qelm
