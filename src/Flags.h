// The option flags and the transfer buffer of the run. main sets them before the first copy; the
// copy engine only reads them.
#pragma once

#include <cstddef>

namespace zelnor {

extern bool backup;      // -b: keep the old destination under its name plus ".bak"
extern bool linkAsLink;  // -d: recreate symbolic links instead of following them
extern bool force;       // -f: accepted; no question is ever asked anyway
extern bool preserve;    // -p: creation, modification and access times
extern bool recursive;   // -r: descend into directories
extern bool update;      // -u: replace only destinations older than their source
extern bool verbose;     // -v: report each action

inline constexpr size_t kDataBufSize = 1000000;
extern char* dataBuf;

}  // namespace zelnor
