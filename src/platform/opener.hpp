#pragma once
// Hands a link or a path to the desktop's default handler (xdg-open), the way a file
// manager or a browser would be asked to open it. The handler is started with an argument
// vector, never through a shell, and not waited for. Free of GTK, so tools can use it too.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qelm::opener {

// Starts `program` (looked up in PATH) with `target` as its one argument. Success means
// the handler started; its standard input and output are /dev/null. A failure to start it
// is `internal` with the reason.
Status open(std::string_view target, const char* program = "xdg-open");

}  // namespace qelm::opener
