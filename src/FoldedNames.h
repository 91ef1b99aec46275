// The names of one destination directory's entries that a directory folding case has been given,
// in the walk's order: of names that differ only in case, the first is copied and each later one
// refused, since it would replace the copy just made under the first. Kept only for directories
// that fold case, so the walk elsewhere holds no names.
#pragma once

#include <string>
#include <unordered_map>

namespace zelnor {

class FoldedNames {
 public:
  // Records name, in the walk's order; the earlier name it differs from only in case, or nullptr
  // when it is the first so folded.
  const std::string* Claim(const char* name);

 private:
  std::unordered_map<std::wstring, std::string> first_;  // by folded name
};

// name with every letter of it in one case, as file systems fold it: each UTF-8 character upper-
// and then lower-cased by the Unicode tables of C.UTF-8 (plain ASCII where they are missing);
// a byte that is no UTF-8 stays itself.
std::wstring foldedName(const char* name);

}  // namespace zelnor
