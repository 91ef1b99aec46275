// The copy engine: copy() copies one source path to one destination path, into it when the
// destination is a directory; under -r a directory is copied with its whole tree.
#pragma once

#include <sys/stat.h>

#include <optional>

#include "Location.h"

namespace zelnor {

class DirectoryHold;
class Run;
struct HardLinkClaim;

// Copies source to destination (operands of the command line) with the options and resources
// of run; 0, or 1 after its message.
int copy(Run& run, const char* source, const char* destination);

// Copies an entry that the walk takes for a directory, of the directory being copied (held by
// parent), into the open destination directory (name "."), which the walk has just made when
// fresh is set. 1 when the entry failed here; the results of what goes on after the call reach
// parent. An entry that is no directory is handed over to a job by its name.
int copyEntry(Run& run, const Location& source, const Location& directory, bool fresh,
              const DirectoryHold& parent);

// Copies an entry the walk handed over by its name, unseen, to destination (its name in the
// open destination directory): opens and tests it here. Under -a a regular file with several
// names is not copied yet: its status is given back in *toClaim, for its name to be claimed in
// the walk's order, and copyClaimed copies it then. 0, or 1 after the message.
int copyNamed(Run& run, const Location& source, const Location& destination, bool fresh,
              std::optional<struct statx>* toClaim);
int copyClaimed(Run& run, const struct statx& status, const Location& source,
                const Location& destination, bool fresh, const HardLinkClaim& claim);

// The last occurrence of ch in s, or nullptr.
const char* rindex(const char* s, int ch);

}  // namespace zelnor
