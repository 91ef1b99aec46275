#include "LinkCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FileCopy.h"
#include "Messages.h"
#include "Metadata.h"
#include "Placement.h"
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

// A link made with the same text at the destination, through the file-system call alone, so that
// no character of the text means anything. One that replaces another gets its owner and times
// under its temporary name, before it takes the old one's place; a new one right after it is
// made, and is taken back if they fail.
class LinkToPlace final : public CopyToPlace {
 public:
  LinkToPlace(const LeafAtName& leaf, BSymLink& link, const std::string& text)
      : leaf_(leaf), link_(link), text_(text) {}

  StagedCopy Stage(int dirFd) override {
    return StagedCopy::NewLink(dirFd, text_, leaf_.existing.StagedName());
  }
  int NotStaged(int error) override {
    sayFailure(error, leaf_.destination.path, "Zelnor: making a symlink %s at %s failed\n",
               text_.c_str(), leaf_.destination.path);
    return 1;
  }
  int Complete(StagedCopy& staged, const Parent& parent) override {
    if (!leaf_.run.options.preserve || !*staged.TemporaryName()) return 0;
    return Reported(preserveLinkMetadata(link_, parent.fd, staged.TemporaryName()));
  }
  int NotPlaced(Placed failed, int error) override {
    if (failed == Placed::kNotCreated) return NotStaged(error);
    return reportPlacement(leaf_.run.options, failed, leaf_.destination, error);
  }
  int Finish(const Parent& parent, Placed placed) override {
    if (placed == Placed::kNew && leaf_.run.options.preserve)
      if (MetadataFailure failed = preserveLinkMetadata(link_, parent.fd, parent.leaf)) {
        (void)unlinkat(parent.fd, parent.leaf, 0);  // made a moment ago
        return Reported(failed);
      }
    if (leaf_.run.options.verbose)
      say("Symlink %s -> %s created\n", leaf_.destination.path, text_.c_str());
    return 0;
  }

 private:
  // 0, or 1 after the message of what could not be given to the link.
  int Reported(const MetadataFailure& failed) {
    if (!failed) return 0;
    sayFailure(failed.error, leaf_.destination.path, "Zelnor: %s cannot set its %s\n",
               leaf_.destination.path, failed.what.c_str());
    return 1;
  }

  const LeafAtName& leaf_;
  BSymLink& link_;
  const std::string& text_;
};

int recreateLink(const LeafAtName& leaf, BSymLink& link) {
  std::string text;
  if (ssize_t read = link.ReadLink(&text); read < 0) {
    sayFailure(static_cast<int>(read), leaf.source.path, "Zelnor: cannot read link %s\n",
               leaf.source.path);
    return 1;
  }
  LinkToPlace made(leaf, link, text);
  return placeStaged(leaf, made);
}

}  // namespace

int copyLink(const LeafAtName& leaf, BNode&& node, BNode& target) {
  BSymLink link(std::move(node));
  if (leaf.run.options.linkAsLink) return recreateLink(leaf, link);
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
