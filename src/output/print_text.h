// Text that the library has formatted itself, for the writer. Used within
// the library only.
#ifndef VELTO_OUTPUT_PRINT_TEXT_H
#define VELTO_OUTPUT_PRINT_TEXT_H

#include <string_view>

namespace output {

// Appends text to the calling thread's buffer as one unit that is never
// split, as velto_print does. Defined in writer.cpp.
void print_text(std::string_view text);

}  // namespace output

#endif
