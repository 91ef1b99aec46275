// The copy engine: copy() copies one source path to one destination path, into it when the
// destination is a directory; under -r a directory is copied with its whole tree.
#pragma once

#include <sys/stat.h>

#include "Location.h"

namespace zelnor {

class BNode;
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
// The entry must be what the listing told of it (seen).
int copyEntry(Run& run, const Location& source, const Location& directory, bool fresh,
              const DirectoryHold& parent, const Seen& seen);

// Under -u, passes over an entry the walk handed over by its name, looked at by that name alone,
// when what stands at destination is as new (or is the entry itself): the result, or -1 to copy
// it as ever. A look suffices here because passing over reads and writes nothing: a name swapped
// meanwhile can at most have its owner's entry passed over, and what is copied is opened and
// judged by openNamed. Files of several names and links followed are always copied as ever.
int skipByLook(Run& run, const Location& source, const Location& destination, const Seen& seen);
// Opens an entry the walk handed over by its name as node, read now; false after the message of
// one that cannot be opened or is not what the walk saw.
bool openNamed(Run& run, const Location& source, const Seen& seen, BNode* node);
// Copies the entry opened by openNamed to destination (its name in the open destination
// directory), testing what stands there: 0, or 1 after the message. A regular file whose names
// are kept together (HardLinks::ToClaim) is copied by copyClaimed once its name is claimed, when
// its name is opened again and must still be the node of status.
int copyNamed(Run& run, BNode& node, const Location& source, const Location& destination,
              bool fresh);
int copyClaimed(Run& run, const struct statx& status, const Location& source,
                const Location& destination, bool fresh, const HardLinkClaim& claim);

// The message of a source whose node, once opened, is not the one looked at before: another took
// its name meanwhile. Nothing is made of it. 1.
int replaced(const Location& source);

// The last occurrence of ch in s, or nullptr.
const char* rindex(const char* s, int ch);

}  // namespace zelnor
