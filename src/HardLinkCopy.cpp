#include "HardLinkCopy.h"

#include <string>

#include "Messages.h"
#include "Placement.h"
#include "Run.h"
#include "storage/StagedCopy.h"

namespace zelnor {

namespace {

// A later name of a file, placed as a hard link to its first name's copy. The copy is found
// again from the target directory, never through the path it was made by: the directories on
// that path may be another user's to change. Where no link can be made, the name is copied as a
// file of its own, and nothing is said of the link.
class HardLinkToPlace final : public CopyToPlace {
 public:
  HardLinkToPlace(const LeafAtName& leaf, const std::string& path, NodeId node)
      : leaf_(leaf), path_(path), node_(node) {}

  StagedCopy Stage(int dirFd) override {
    return StagedCopy::NewHardLink(dirFd, leaf_.run.TargetFd(), path_, node_,
                                   leaf_.existing.StagedName());
  }
  int NotStaged(int) override { return -1; }
  int Complete(StagedCopy&, const Parent&) override { return 0; }
  int NotPlaced(Placed failed, int error) override {
    if (failed == Placed::kNotCreated) return -1;
    return reportPlacement(leaf_.run.options, failed, leaf_.destination, error);
  }
  int Finish(const Parent&, Placed) override {
    if (leaf_.run.options.verbose) say("%s -> %s\n", leaf_.source.path, leaf_.destination.path);
    return 0;
  }

 private:
  const LeafAtName& leaf_;
  const std::string& path_;
  NodeId node_;
};

}  // namespace

int linkToSharedCopy(const LeafAtName& leaf, SharedCopy& copy) {
  std::string path;
  NodeId node;
  if (!copy.WaitForCopy(&path, &node)) return -1;
  HardLinkToPlace link(leaf, path, node);
  return placeStaged(leaf, link);
}

}  // namespace zelnor
