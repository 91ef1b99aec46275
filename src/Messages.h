// Every message of the program, errors included, goes to standard output through say(), one
// call per message.
#pragma once

namespace zelnor {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out what say() has buffered; 0, or -1 when standard output failed.
int flushMessages();

}  // namespace zelnor
