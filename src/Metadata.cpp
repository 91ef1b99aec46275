#include "Metadata.h"

#include <string>

#include "storage/AttributeFormat.h"

// Every setter's result is passed over on purpose: what cannot be set stays as the copy has it.
namespace zelnor {

void copyPermissions(BNode& from, BNode& to) {
  uid_t owner;
  gid_t group;
  mode_t permissions;
  if (from.GetOwner(&owner) != 0 || from.GetGroup(&group) != 0 ||
      from.GetPermissions(&permissions) != 0)
    return;
  bool bothGiven = to.SetOwnership(owner, group) == 0;
  bool ownerGiven = bothGiven || to.SetOwner(owner) == 0;
  bool groupGiven = bothGiven || to.SetGroup(group) == 0;
  // A copy must not become a set-ID program of someone who never made it one.
  if (!ownerGiven || !groupGiven) permissions &= ~(S_ISUID | S_ISGID);
  (void)to.SetPermissions(permissions);
  std::string acl;
  if (from.GetAccessAcl(&acl) != 0 || to.SetAccessAcl(acl) == 0) return;
  // Without its ACL the group bits (the ACL's mask) would give the owning group rights it never
  // had: they become those of the ACL's owning-group entry.
  mode_t groupBits;
  if (attributes::aclOwningGroupBits(acl, &groupBits))
    (void)to.SetPermissions((permissions & ~S_IRWXG) | groupBits << 3);
}

void preserveCreationTime(BStatable& from, BStatable& to) {
  struct timespec creation;
  if (from.GetCreationTime(&creation) == 0) (void)to.SetCreationTime(creation);
}

void preserveOtherTimes(BStatable& from, BStatable& to) {
  struct timespec modification, access;
  // Both come from the one status read of the source, and go in one call.
  if (from.GetModificationTime(&modification) == 0 && from.GetAccessTime(&access) == 0)
    (void)to.SetModificationAndAccessTime(modification, access);
}

void preserveTime(BStatable& from, BStatable& to) {
  preserveCreationTime(from, to);
  preserveOtherTimes(from, to);
}

}  // namespace zelnor
