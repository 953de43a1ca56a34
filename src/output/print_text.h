// Text that the library has formatted itself, for the writer. Used within
// the library only.
#ifndef VELTO_OUTPUT_PRINT_TEXT_H
#define VELTO_OUTPUT_PRINT_TEXT_H

#include <cstddef>
#include <string_view>

namespace output {

// Appends text to the calling thread's buffer as one unit that is never
// split, as velto_print does. Defined in writer.cpp.
void print_text(std::string_view text);

// The bytes handed over for standard output and not yet written: past
// backlog_bound(), its reader is not keeping up, and the server takes no new
// message it could not show. Read without a lock, so a figure may be a
// hand-over behind.
size_t backlog();
size_t backlog_bound();

}  // namespace output

#endif
