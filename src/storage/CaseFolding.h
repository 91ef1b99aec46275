// Whether a directory folds case: FAT and exFAT do, and ext4, f2fs or tmpfs directories marked
// to (chattr +F). Two names that differ only in case then name one entry there, so a tree that
// holds both cannot be copied into it whole.
#pragma once

namespace zelnor {

// Whether names in the directory open as dirFd (opened for reading) that differ only in case
// name one entry. Told by the file system's type, or by the directory's own flag; on a FUSE file
// system, which does not say what it is, by a look, learned once per file system: a probe file
// of a lower-case temporary name is made and looked up in upper case. False where none of these
// can tell.
bool foldsCase(int dirFd);

// What the type of a directory's file system tells of its folding: every directory folds, none
// does, those marked to may (ext4, f2fs or tmpfs, where the kernel can fold names on it), or a
// look must tell (FUSE). Every directory of one file system is of the same kind, so a walk that
// stays on one asks once.
enum class CaseFolding { kNone, kAll, kMarked, kProbed };
CaseFolding caseFoldingOf(int dirFd);
// Whether the directory open as dirFd folds, on a file system of that kind.
bool foldsCase(int dirFd, CaseFolding kind);

}  // namespace zelnor
