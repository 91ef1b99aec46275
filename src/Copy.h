// The copy engine's door: copy() copies one source path to one destination path, into it when
// the destination is a directory; under -r a directory is copied with its whole tree
// (TreeCopy.h), anything else by the leaf copy (LeafCopy.h).
#pragma once

namespace zelnor {

class Run;

// Copies source to destination (operands of the command line) with the options and resources
// of run; 0, or 1 after its message.
int copy(Run& run, const char* source, const char* destination);

// The last occurrence of ch in s, or nullptr.
const char* rindex(const char* s, int ch);

}  // namespace zelnor
