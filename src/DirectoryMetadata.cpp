#include "DirectoryMetadata.h"

#include <fcntl.h>

#include <optional>

#include "AttributeCopy.h"
#include "Messages.h"
#include "Metadata.h"
#include "OpenDirectories.h"
#include "Run.h"
#include "storage/AttributeFormat.h"
#include "storage/BDirectory.h"

namespace zelnor {

namespace {

// What a file gets: owner, group, every mode bit, the ACLs, the metadata xattrs. A new
// directory inherits its parent's default ACL as both of its own ACLs.
MetadataFailure copyMetadata(const FinishedDirectory& directory, BNode& source, BDirectory& to) {
  const DirectoryFacts::Known* facts = directory.facts.Get();
  bool inherited = facts && facts->defaultAcl;
  // The inherited ACL goes before the mode gives its mask the group bits.
  MetadataFailure failed =
      inherited ? dropInheritedAcl(source, to, attributes::kAccessAclName) : MetadataFailure();
  if (!failed) failed = copyPermissions(source, to);
  if (!failed) failed = copyDefaultAcl(source, to, inherited);
  if (!failed) failed = copyMetadataXattrs(source, to);
  return failed;
}

// The times of the link the operand's copy was reached through. Whoever can write the
// directory it is in may have put another node at its name by now: only a link of one name
// gets them, through the node opened and looked at, so that no other node's times are set.
MetadataFailure preserveLinkTime(const FinishedDirectory& directory, BNode& source) {
  std::optional<HeldDirectory::Use> up;
  if (directory.parent) up.emplace(*directory.parent);
  BNode link = BNode::Open(up ? up->Fd() : AT_FDCWD, directory.destinationName, Follow::kNever);
  if (link.InitCheck() != 0) return {"times", link.InitCheck()};
  const struct statx* status = link.Statx();
  if (!status || !S_ISLNK(status->stx_mode) || status->stx_nlink > 1) return {"times", 0};
  return haveSameTimes(source, link) ? MetadataFailure() : preserveTime(source, link);
}

// The attributes and metadata of a made directory, the times of any; 0, or 1 after the
// message.
int preserve(const FinishedDirectory& directory, BNode& source, BDirectory& to) {
  bool fresh = directory.fresh == Fresh::kMadeByWalk;
  Announcement none;
  AttributesCopied copied =
      fresh ? copyAttributes(source, to, directory.sourcePath, directory.destinationPath, none)
            : AttributesCopied::kAll;
  if (copied == AttributesCopied::kFailed) return 1;
  int result = copied == AttributesCopied::kNotAllKept ? 1 : 0;
  MetadataFailure failed = fresh ? copyMetadata(directory, source, to) : MetadataFailure();
  // A directory that has its times already is not touched: a run that copies nothing into a
  // tree writes nothing to it.
  if (!failed && directory.reached == Reached::kThroughLink) {
    failed = preserveLinkTime(directory, source);
  } else if (!failed && (fresh || !haveSameTimes(source, to))) {
    failed = preserveTime(source, to);
  }
  if (!failed) return result;
  sayFailure(failed.error, directory.destinationPath, "Zelnor: %s cannot set its %s\n",
             directory.destinationPath, failed.what.c_str());
  return 1;
}

// Without -p a made directory gets the mode mkdir would have given it.
void setMkdirMode(const FinishedDirectory& directory, BDirectory& to) {
  if (directory.fresh != Fresh::kMadeByWalk) return;
  const struct statx* made = to.Statx();
  mode_t inherited = made ? made->stx_mode & S_ISGID : 0;
  mode_t mode = (directory.status.stx_mode & 01777 & ~directory.umask) | inherited;
  if (made && (made->stx_mode & 07777) == mode) return;  // the working mode is that mode
  // Should this fail, the working mode stays.
  (void)to.SetPermissions(mode);
}

}  // namespace

int setDirectoryMetadata(const FinishedDirectory& directory) {
  HeldDirectory::Use to(directory.destination);
  if (to.InitCheck() != 0) {
    sayFailure(to.InitCheck(), directory.destinationPath, "Zelnor: directory %s cannot open\n",
               directory.destinationPath);
    return 1;
  }
  if (!directory.options.preserve) {
    setMkdirMode(directory, to.Get());
    return 0;
  }
  HeldDirectory::Use from(directory.source);
  if (from.InitCheck() == 0) return preserve(directory, from.Get(), to.Get());
  if (from.Get().Parked()) {
    sayFailure(from.InitCheck(), directory.sourcePath, "Zelnor: directory %s cannot open\n",
               directory.sourcePath);
    return 1;
  }
  return preserve(directory, directory.unread, to.Get());  // a source that could not be read
}

}  // namespace zelnor
