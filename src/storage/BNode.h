// BNode is a file-system node itself: opening one by name never follows a final symbolic link.
// It gives the node's status, its advisory lock, and its attributes in the format of
// AttributeFormat.h: listed once, plain xattrs before typed ones, each value read whole and kept
// until the next is asked for.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/BStatable.h"
#include "storage/NodeId.h"

namespace zelnor {

inline constexpr size_t B_ATTR_NAME_LENGTH = 256;

struct attr_info {
  uint32_t type;
  off_t size;
};

// Whether two statuses are of the same node (NodeId), of the same type.
bool isSameNode(const struct statx& a, const struct statx& b);

// What opening a node by name does with a final symbolic link.
enum class Follow {
  kNever,  // the link is the node opened
  kLink,   // what the link leads to is opened
};

class BNode : public BStatable {
 public:
  BNode() = default;
  // Reads the status of the node at name (relative to dirFd) without following a final link.
  BNode(int dirFd, const char* name);
  // The node at name as status, read earlier, says it is.
  BNode(int dirFd, const char* name, const struct statx& status);
  explicit BNode(const char* path) : BNode(AT_FDCWD, path) {}
  BNode(BNode&&) = default;
  BNode& operator=(BNode&&) = default;

  // Opens the node at name itself (with Follow::kLink, what a final link leads to) only to look
  // at it:
  // nothing a device, FIFO or socket does on opening happens. Its status is that of the node
  // opened, whatever takes its name afterwards.
  static BNode Open(int dirFd, const char* name, Follow follow);
  // Opens for reading the very node Open opened, which must be a regular file or a directory,
  // into fd: 0 or -errno. Through /proc/self/fd, never by name where /proc is mounted. Where it
  // is not, the name is opened again (O_NONBLOCK, a final link not followed unless Open followed
  // it) and must still be that node, else -ESTALE: in between, another node put at the name is
  // opened before it is refused.
  int ReopenForReading(zelnor::Fd* fd);

  // 0 once the node was found, else -errno.
  int InitCheck() const { return init_; }
  int GetStat(struct stat* status);
  // Forgets the node and closes whatever it holds open.
  void Unset();

  // An advisory lock that never waits; only a node with a descriptor can hold it.
  int Lock();
  int Unlock();

  // The next attribute name into a buffer of B_ATTR_NAME_LENGTH bytes; 0, or -ENOENT when none is
  // left (or -errno when the node's attributes cannot be listed).
  int GetNextAttrName(char* name);
  int GetAttrInfo(const char* name, attr_info* info);
  // Copies up to size bytes of the value from offset; the count, or -errno.
  ssize_t ReadAttr(const char* name, uint32_t type, off_t offset, void* buffer, size_t size);
  // Writes the whole value (offset 0 only); size, or -errno. A plain attribute is the xattr of
  // its name, but for a second one of the same name (a typed attribute of type 'XATR' beside a
  // plain xattr of its name), which keeps its typed form.
  ssize_t WriteAttr(const char* name, uint32_t type, off_t offset, const void* buffer, size_t size);

  // A POSIX ACL in its xattr form, kind being attributes::kAccessAclName or kDefaultAclName;
  // -ENODATA when the node has none.
  int GetAcl(const char* kind, std::string* acl);
  int SetAcl(const char* kind, const std::string& acl);
  // Removes the ACL; 0 also when there was none.
  int RemoveAcl(const char* kind);
  // Whether the node has an xattr of that name (true where its xattrs cannot be listed).
  bool HasXattr(const char* name) { return KnownXattr(name) != 0; }
  // Whether the node may have an ACL of some kind: every kind is an xattr of the system namespace
  // (true where its xattrs cannot be listed; a listing that failed is not kept).
  bool MayHaveAcl();
  // Drops the listing of the xattrs, taken of a node that has changed since: the next question
  // lists them again.
  void ForgetXattrs();

  // The xattrs that are metadata of the node rather than attributes (security.*, trusted.*),
  // as listed; empty where the listing failed, which GetNextAttrName reports.
  std::vector<std::string> MetadataXattrNames();
  // One such xattr, byte for byte; 0 or -errno.
  int ReadXattr(const char* name, std::string* value) { return GetXattr(name, value); }
  int WriteXattr(const char* name, const std::string& value) {
    return SetXattr(name, value.data(), value.size());
  }

 protected:
  int KnownXattr(const char* name) override;
  int init_ = -ENOENT;

 private:
  struct Attribute {
    std::string name;   // as listed
    std::string xattr;  // where it lives
    bool typed = false;
  };
  int ListXattrs();
  // The next attribute of the pass the listing is in (plain xattrs, then typed ones); false at
  // the end of the pass.
  bool NextInPass(char* name);
  int FindAttribute(const char* name);
  int LoadValue(const Attribute& attribute);

  bool followed_ = false;  // opened by Open through a final link
  bool listed_ = false;
  int listError_ = 0;
  std::vector<char> xattrNames_;  // NUL-separated, as the file system lists them
  size_t cursor_ = 0;
  bool typedPass_ = false;
  Attribute current_;
  std::string valueOf_;  // the xattr whose value is in value_
  std::string value_;
  std::vector<std::string> plainWritten_;  // the plain xattrs WriteAttr made on this node
};

}  // namespace zelnor
