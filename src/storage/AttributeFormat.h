// How a file's attributes live in Linux extended attributes.
//
// A typed attribute NAME of type T is the xattr "user.zelnr." + encode(NAME) whose value is T as
// four bytes, little-endian, followed by the attribute's bytes; encode writes '%' as "%%" and '/'
// as "%\". Every other xattr of the user namespace is a plain attribute: listed under its full
// name with the type 'XATR' and copied byte for byte, as is a "user.zelnr." xattr whose name does
// not decode or whose value is shorter than the type code. "user.zelnor.crtime" holds the creation
// time as "SECONDS.NNNNNNNNN" and is never an attribute; no typed name can be it, since it lies
// outside the typed prefix. A typed attribute of type 'XATR' is written as the plain xattr of its
// name, except beside a plain xattr of that very name: then it keeps its typed form. Other
// namespaces are not attributes: the security and trusted ones are copied as node metadata, the
// system one holds the ACLs.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelnor::attributes {

inline constexpr uint32_t kPlainType = 0x58415452;  // 'XATR'
inline constexpr std::string_view kTypedPrefix = "user.zelnr.";
inline constexpr std::string_view kUserPrefix = "user.";
inline constexpr const char* kCreationTimeName = "user.zelnor.crtime";
inline constexpr const char* kAccessAclName = "system.posix_acl_access";
inline constexpr const char* kDefaultAclName = "system.posix_acl_default";
inline constexpr size_t kTypeCodeSize = 4;

enum class XattrKind { kNotAttribute, kPlain, kTyped, kCreationTime };

// What an xattr name is; kTyped only says the name decodes (the value may still be too short).
XattrKind classify(std::string_view xattrName);

// Whether an xattr is node metadata that travels byte for byte beside the attributes: the
// security and trusted namespaces (capabilities, security labels).
bool isMetadataXattr(std::string_view xattrName);
inline constexpr const char* kCapabilityName = "security.capability";

// Decodes the part after "user.zelnr."; false when it is not a name encode() could have written.
bool decodeName(std::string_view encoded, std::string* name);
std::string encodeName(std::string_view name);

// Whether writing attribute name with type and a value of size bytes stores a plain xattr of that
// very name: a plain attribute whose xattr lists back as the same plain attribute, which under
// "user.zelnr." is one whose name does not decode or whose value is shorter than a type code.
bool isPlainWrite(std::string_view name, uint32_t type, size_t size);
// The xattr that holds attribute name of the given type and size.
std::string xattrNameFor(std::string_view name, uint32_t type, size_t size);
// The xattr that holds attribute name in the typed form, whatever its type and size.
std::string typedXattrName(std::string_view name);

uint32_t decodeTypeCode(const unsigned char* bytes);
void encodeTypeCode(uint32_t type, unsigned char* bytes);

// The time as a signed decimal count of seconds: {-2, 500000000} (half a second after -2) is
// "-1.500000000".
std::string formatCreationTime(const struct timespec& time);
// False when text is not exactly SECONDS.NNNNNNNNN (an optional '-', digits, '.', nine digits).
bool parseCreationTime(std::string_view text, struct timespec* time);

// The permission bits (0-7) of the owning-group entry of a POSIX ACL in its xattr form; false
// when the value is malformed or holds no such entry.
bool aclOwningGroupBits(std::string_view acl, mode_t* bits);

}  // namespace zelnor::attributes
