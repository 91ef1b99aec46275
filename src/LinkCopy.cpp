#include "LinkCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FileCopy.h"
#include "Messages.h"
#include "Metadata.h"
#include "Run.h"
#include "storage/BSymLink.h"
#include "storage/StagedCopy.h"

namespace zelnor {

namespace {

// The owner, group and times of the link just made at name. Whoever can write the directory may
// have put another node there since: only a link that has no other name gets them, through the
// node opened and looked at, so that no other node is ever given away or its times set.
MetadataFailure preserveLinkMetadata(BSymLink& link, int dirFd, const char* name) {
  BNode made = BNode::Open(dirFd, name, Follow::kNever);
  if (made.InitCheck() != 0) return {"times", made.InitCheck()};
  const struct statx* status = made.Statx();
  if (!status || !S_ISLNK(status->stx_mode) || status->stx_nlink > 1) return {"times", 0};
  made.AssumeOwnership(status->stx_uid, status->stx_gid);  // a link of its maker costs no call
  if (MetadataFailure failed = copyOwnership(link, made)) return failed;
  return preserveTime(link, made);
}

// Makes a link with the same text at the destination, through the file-system call alone, so
// that no character of the text means anything.
int recreateLink(Run& run, BSymLink& link, const Location& source, const Location& destination,
                 const AtName& existing) {
  const Options& options = run.options;
  std::string text;
  if (ssize_t read = link.ReadLink(&text); read < 0) {
    sayFailure(static_cast<int>(read), source.path, "Zelnor: cannot read link %s\n", source.path);
    return 1;
  }
  Parent parent;
  openParent(destination, &parent);
  StagedCopy staged = StagedCopy::NewLink(parent.fd, text, existing.StagedName());
  // A link that replaces another gets its owner and times under its temporary name, before it
  // takes the old one's place; a new one right after it is made, and is taken back if they fail.
  MetadataFailure failed;
  if (options.preserve && staged.InitCheck() == 0 && *staged.TemporaryName())
    failed = preserveLinkMetadata(link, parent.fd, staged.TemporaryName());
  int error = parent.error != 0 ? parent.error : staged.InitCheck();
  Placed placed = error != 0 ? Placed::kNotCreated
                  : !failed  ? placeCopy(run, staged, parent, existing, &error)
                             : Placed::kNotWritten;
  if (placed == Placed::kNotCreated) {
    sayFailure(error, destination.path, "Zelnor: making a symlink %s at %s failed\n", text.c_str(),
               destination.path);
    return 1;
  }
  if (placed == Placed::kNew && options.preserve)
    failed = preserveLinkMetadata(link, parent.fd, parent.leaf);
  if (failed) {
    if (placed == Placed::kNew) (void)unlinkat(parent.fd, parent.leaf, 0);  // made a moment ago
    sayFailure(failed.error, destination.path, "Zelnor: %s cannot set its %s\n", destination.path,
               failed.what.c_str());
    return 1;
  }
  if (reportPlacement(options, placed, destination, error) != 0) return 1;
  if (options.verbose) say("Symlink %s -> %s created\n", destination.path, text.c_str());
  return 0;
}

}  // namespace

int copyLink(const LeafCopy& leaf, BNode&& node, BNode& target) {
  BSymLink link(std::move(node));
  if (leaf.run.options.linkAsLink)
    return recreateLink(leaf.run, link, leaf.source, leaf.destination, leaf.existing);
  std::string text;
  FileCopyNotes notes;
  // An unreadable text is announced empty; the open then decides.
  if (leaf.run.options.verbose) {
    (void)link.ReadLink(&text);
    notes.traverse = &text;
  }
  link.Unset();
  return copyFile(leaf, target, notes);
}

}  // namespace zelnor
