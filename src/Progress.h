// The progress of a run under --progress: the files and bytes the walk has found and those the
// copies are done with, counted from every thread. On a terminal, standard error shows them in
// one line that a reporter thread redraws a few times a second below the messages (Messages.h
// keeps the two apart); at the end the line gives way to a one-line summary, which is all that
// is printed when standard error is not a terminal. Standard output never sees any of it.
#pragma once

#include <cstdint>

namespace zelnor::progress {

// Starts the counting and, on a terminal, the reporter; before the first copy. Without it every
// call below does nothing.
void start();

// The next source is the last: once its walk ends, the totals are final.
void lastSource();
// The walk met a file (any node but a directory copied with its tree) of bytes bytes.
void found(uint64_t bytes);
// A file the walk found without looking at it (found(0)) holds bytes bytes, as its job learned
// before its copy.
void sized(uint64_t bytes);
// The walk of a source is over.
void walkEnded();
// bytes more of the data of the file the calling thread copies have moved: counted at once, so
// that a large file shows its progress before it is done.
void copied(uint64_t bytes);
// A file the walk found, of bytes bytes, is done with, its copy's result being result; it then
// counts bytes bytes in all, those copied() counted among them. Returns result.
int done(uint64_t bytes, int result);

// Stops the reporter, takes its line away and prints the summary on standard error.
void finish();

}  // namespace zelnor::progress
