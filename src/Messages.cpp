#include "Messages.h"

#include <cstdarg>
#include <cstdio>

namespace zelnor {

void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)std::vfprintf(stdout, format, arguments);  // a failing stdout is reported at the end
  va_end(arguments);
}

int flushMessages() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : -1; }

}  // namespace zelnor
