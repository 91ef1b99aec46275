// StagedCopy owns a new file or link beside its destination until Commit gives it its name: the
// old destination stays as it was until the new copy is complete. A file is made unnamed
// (O_TMPFILE) where the file system allows it, else under a temporary name of fixed length; a
// symbolic link or a hard link is made when committed. A copy never committed is removed by the
// destructor, and a temporary name by the signal cleanup of TempRegistry.h.
#pragma once

#include <optional>
#include <string>

#include "storage/BFile.h"
#include "storage/NodeId.h"
#include "storage/TempRegistry.h"

namespace zelnor {

class StagedCopy {
 public:
  enum class Placement {
    kNew,      // the name must be free; a node that appeared there meanwhile is never replaced,
               // but on a file system that neither renames without replacing nor makes an empty
               // file without opening it, where one made between a last look and the rename is
    kReplace,  // takes the place of the file or link at the name in one rename
    kBackup,   // the node at the name moves to the backup name, the copy takes its place
  };

  // Whether something stands at the name a link is staged for.
  enum class Name {
    kFree,   // the link is made by Commit, at the name
    kTaken,  // it is to replace what stands there: made at once, under a temporary name
  };

  // A new regular file in the directory open as dirFd, unnamed where the file system allows it.
  // It is made with the permission bits exact when given (the caller knows that neither the
  // umask nor a default ACL of the directory changes them), but under a temporary name, which
  // others could open, only where those bits let no one but its owner write it and give its group
  // and others the same rights, source has no ACL (which may deny someone what the bits grant
  // others) and the file system made it with exactly those bits: no one can then change the copy
  // or read more of it than of the placed copy. Else it is made with mode 0600 and its bits are
  // set later. The listing of source's xattrs this takes serves the copy of its attributes too.
  static StagedCopy NewFile(int dirFd, BNode& source, std::optional<mode_t> exact);
  // A new symbolic link holding text, in the directory open as dirFd, for a name as given.
  static StagedCopy NewLink(int dirFd, std::string text, Name name);
  // A new name, in the directory open as dirFd, of the node at path beneath the
  // directory open as rootFd; made as NewLink makes a link. The node is reached through no
  // symbolic link, no ".." and no other mount, and the link is made from the very node opened
  // and checked: InitCheck says -ESTALE when path leads to any other node.
  static StagedCopy NewHardLink(int dirFd, int rootFd, const std::string& path, NodeId node,
                                Name name);

  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&&) = delete;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();

  // 0 when the new file exists, else -errno.
  int InitCheck() const { return init_; }
  BFile& File() { return file_; }
  // The temporary name the copy has in its directory until committed; empty while it has none.
  const char* TemporaryName() const { return tempName_; }

  // What Commit returns when closing the file reported lost data; CloseError() then tells the
  // -errno the close gave.
  static constexpr int kCloseFailed = 1;
  int CloseError() const { return closeError_; }

  // Closes the file (once written whole) and gives the copy its name, backupName being the
  // name the old node takes under Placement::kBackup: 0, kCloseFailed, or -errno. After a failure
  // the destination and any backup are as they were, and the copy is removed with this object.
  int Commit(const char* name, Placement placement, const char* backupName);
  // Gives up the copy that was not committed or whose Commit failed, removing it now rather than
  // with this object, whose destructor cannot tell a failure: 0, or the -errno of the temporary
  // name (as TemporaryName() gave it) that could not be removed and stays.
  int Discard();

 private:
  enum class Kind { kFile, kSymbolicLink, kHardLink };
  StagedCopy(int dirFd, Kind kind) : dirFd_(dirFd), kind_(kind) {}
  int CreateNamed(mode_t permissions = 0600);
  int MakeLink(const char* name);
  int NameTemporary();
  int PlaceNamed(const char* name, Placement placement, const char* backupName);
  int PlaceNew(const char* name);
  int ClaimName(const char* name);
  int RenameIfFree(const char* name);
  int PlaceWithBackup(const char* name, const char* backupName);
  void ForgetTemporary();
  void RecordTemporary(const char (&name)[tempRegistry::kNameSize]);

  int dirFd_;
  Kind kind_;
  int init_ = 0;
  int closeError_ = 0;
  BFile file_;
  bool unnamed_ = false;
  std::string linkText_;                         // a symbolic link's text
  Fd node_;                                      // a hard link's node, open as a path
  char tempName_[tempRegistry::kNameSize] = {};  // empty while no temporary name exists
  int slot_ = -1;
};

}  // namespace zelnor
