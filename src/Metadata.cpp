#include "Metadata.h"

#include <cerrno>
#include <string>
#include <vector>

#include "storage/AttributeFormat.h"
#include "storage/NodeId.h"
#include "storage/TimeStep.h"

namespace zelnor {

namespace {

// The caller lacks the right, or the file system keeps no such thing (a FUSE file system that does
// not implement the call says ENOSYS): the copy goes on without it.
bool passedOver(int error) {
  return error == -EPERM || error == -EACCES || error == -EOPNOTSUPP || error == -ENOSYS;
}

// A security module turns a label it does not know away as invalid.
bool xattrPassedOver(int error) { return passedOver(error) || error == -EINVAL; }

// An owner or group this system cannot map is as far out of reach as one not granted.
bool ownershipPassedOver(int error) { return passedOver(error) || error == -EINVAL; }

MetadataFailure failedUnless(int result, bool passed, const char* what) {
  if (result == 0 || passed) return {};
  return {what, result};
}

// Owner and group in one call, else each on its own; whether both were given, or what failed.
MetadataFailure giveOwnership(BNode& to, uid_t owner, gid_t group, bool* given) {
  *given = false;
  int both = to.SetOwnership(owner, group);
  if (both == 0) {
    *given = true;
    return {};
  }
  if (!ownershipPassedOver(both)) return {"owner", both};
  int ownerResult = to.SetOwner(owner);
  if (ownerResult != 0 && !ownershipPassedOver(ownerResult)) return {"owner", ownerResult};
  int groupResult = to.SetGroup(group);
  if (groupResult != 0 && !ownershipPassedOver(groupResult)) return {"group", groupResult};
  *given = ownerResult == 0 && groupResult == 0;
  return {};
}

}  // namespace

MetadataFailure copyOwnership(BNode& from, BNode& to) {
  uid_t owner;
  gid_t group;
  // A source without a status: the reason is not the destination's, which the message names.
  if (from.GetOwner(&owner) != 0 || from.GetGroup(&group) != 0) return {"owner", 0};
  bool given;
  return giveOwnership(to, owner, group, &given);
}

MetadataFailure copyPermissions(BNode& from, BNode& to) {
  uid_t owner;
  gid_t group;
  mode_t permissions;
  // A source without a status: the reason is not the destination's, which the message names.
  if (from.GetOwner(&owner) != 0 || from.GetGroup(&group) != 0 ||
      from.GetPermissions(&permissions) != 0)
    return {"owner", 0};
  bool given;
  if (MetadataFailure failed = giveOwnership(to, owner, group, &given)) return failed;
  // A copy must not become a set-ID program of someone who never made it one.
  if (!given) permissions &= ~(S_ISUID | S_ISGID);
  // The ACL goes first: a copy under a temporary name that others may open has its owner's bits
  // alone until now, and its group bits (the ACL's mask) must not widen before the ACL's
  // entries narrow what they grant.
  std::string acl;
  int read = from.GetAcl(attributes::kAccessAclName, &acl);
  if (read != 0 && read != -ENODATA && !passedOver(read)) return {"ACL", read};
  int written = read == 0 ? to.SetAcl(attributes::kAccessAclName, acl) : 0;
  if (written != 0) {
    if (!passedOver(written) && written != -EINVAL) return {"ACL", written};
    // Without its ACL the group bits (the ACL's mask) would give the owning group rights it
    // never had: they become those of the ACL's owning-group entry.
    mode_t groupBits;
    if (attributes::aclOwningGroupBits(acl, &groupBits))
      permissions = (permissions & ~S_IRWXG) | groupBits << 3;
  }
  int set = to.SetPermissions(permissions);
  return failedUnless(set, passedOver(set), "permissions");
}

MetadataFailure dropInheritedAcl(BNode& from, BNode& to, const char* kind) {
  if (from.HasXattr(kind)) return {};
  int removed = to.RemoveAcl(kind);
  return failedUnless(removed, passedOver(removed), "ACL");
}

MetadataFailure copyDefaultAcl(BNode& from, BNode& to, bool inherited) {
  std::string acl;
  int read = from.GetAcl(attributes::kDefaultAclName, &acl);
  if (read == -ENODATA)
    return inherited ? dropInheritedAcl(from, to, attributes::kDefaultAclName) : MetadataFailure();
  if (read != 0) return failedUnless(read, passedOver(read), "default ACL");
  int written = to.SetAcl(attributes::kDefaultAclName, acl);
  return failedUnless(written, passedOver(written) || written == -EINVAL, "default ACL");
}

MetadataFailure copyMetadataXattrs(BNode& from, BNode& to) {
  std::vector<std::string> names = from.MetadataXattrNames();
  std::string capability;
  bool hasCapability = false;
  std::string value;
  for (const std::string& name : names) {
    int read = from.ReadXattr(name.c_str(), &value);
    if (read == -ENODATA) continue;  // gone since it was listed
    if (read != 0) {
      if (xattrPassedOver(read)) continue;
      return {name, read};
    }
    if (name == attributes::kCapabilityName) {
      capability = value;
      hasCapability = true;
      continue;
    }
    int written = to.WriteXattr(name.c_str(), value);
    if (written != 0 && !xattrPassedOver(written)) return {name, written};
  }
  if (!hasCapability) return {};
  int written = to.WriteXattr(attributes::kCapabilityName, capability);
  return failedUnless(written, xattrPassedOver(written), attributes::kCapabilityName);
}

MetadataFailure preserveCreationTime(BStatable& from, BStatable& to) {
  struct timespec creation;
  if (from.GetCreationTime(&creation) != 0) return {};  // a node without a status has no time
  int set = to.SetCreationTime(creation);
  return failedUnless(set, passedOver(set), "creation time");
}

MetadataFailure preserveOtherTimes(BStatable& from, BStatable& to) {
  struct timespec modification, access;
  // Both come from the one status read of the source, and go in one call.
  if (from.GetModificationTime(&modification) != 0 || from.GetAccessTime(&access) != 0) return {};
  int set = to.SetModificationAndAccessTime(modification, access);
  return failedUnless(set, passedOver(set), "times");
}

bool haveSameTimes(BStatable& from, BStatable& to) {
  struct timespec times[2][3];
  BStatable* nodes[2] = {&from, &to};
  if (to.Restat() != 0) return false;
  for (int i = 0; i < 2; ++i)
    if (nodes[i]->GetCreationTime(&times[i][0]) != 0 ||
        nodes[i]->GetModificationTime(&times[i][1]) != 0 ||
        nodes[i]->GetAccessTime(&times[i][2]) != 0)
      return false;
  // Each as the destination's file system keeps it, as -u judges a file's modification time.
  const struct statx* kept = to.Statx();
  const dev_t device = NodeId::Of(*kept).device;
  const long shown = shownStep(times[1][1], {kept->stx_ctime.tv_sec, kept->stx_ctime.tv_nsec});
  const long step = keptTimeStep(device);
  const long accessStep = keptAccessTimeStep(step);
  // A creation time that cannot be given, or that the destination keeps none of (it then shows
  // its modification time for one), is not compared.
  return (keptAs(times[0][0], times[1][0], shown, step) || !keepsGivenCreationTime(step) ||
          !to.HasOwnCreationTime()) &&
         keptAs(times[0][1], times[1][1], shown, step) &&
         (accessStep == kNotKept || keptAs(times[0][2], times[1][2], shown, accessStep));
}

MetadataFailure preserveTime(BStatable& from, BStatable& to) {
  if (MetadataFailure failed = preserveCreationTime(from, to)) return failed;
  return preserveOtherTimes(from, to);
}

}  // namespace zelnor
