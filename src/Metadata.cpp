#include "Metadata.h"

#include <string>

#include "storage/AttributeFormat.h"

namespace zelnor {

void copyPermissions(BNode& from, BNode& to) {
  uid_t owner;
  gid_t group;
  mode_t permissions;
  bool ownerGiven = from.GetOwner(&owner) == 0 && to.SetOwner(owner) == 0;
  bool groupGiven = from.GetGroup(&group) == 0 && to.SetGroup(group) == 0;
  if (from.GetPermissions(&permissions) != 0) return;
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

void preserveTime(BStatable& from, BStatable& to) {
  struct timespec time;
  if (from.GetCreationTime(&time) == 0) (void)to.SetCreationTime(time);
  if (from.GetModificationTime(&time) == 0) (void)to.SetModificationTime(time);
  if (from.GetAccessTime(&time) == 0) (void)to.SetAccessTime(time);
}

}  // namespace zelnor
