// The copy engine: copy() copies one source path to one destination path, into it when the
// destination is a directory; under -r a directory is copied with its whole tree.
#pragma once

#include "Location.h"

namespace zelnor {

class DirectoryHold;
class Run;

// Copies source to destination (operands of the command line) with the options and resources
// of run; 0, or 1 after its message.
int copy(Run& run, const char* source, const char* destination);

// Copies an entry of the directory being copied (held by parent) into the open destination
// directory (name "."), which the walk has just made when fresh is set. 1 when the entry failed
// here; the results of what goes on after the call reach parent.
int copyEntry(Run& run, const Location& source, const Location& directory, bool fresh,
              const DirectoryHold& parent);

// The last occurrence of ch in s, or nullptr.
const char* rindex(const char* s, int ch);

}  // namespace zelnor
