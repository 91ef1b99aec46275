#include "FoldedNames.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

namespace zelnor {

namespace {

// The code point that starts at *at, which moves past it; a byte that starts no valid UTF-8
// sequence gives a code point of its own outside Unicode, so it folds like nothing else.
wchar_t nextCharacter(const unsigned char*& at, const unsigned char* end) {
  unsigned char lead = *at++;
  int more = lead < 0x80         ? 0
             : (lead >> 5) == 6  ? 1
             : (lead >> 4) == 14 ? 2
             : (lead >> 3) == 30 ? 3
                                 : -1;
  if (more == 0) return lead;
  constexpr wchar_t kStray = 0x110000;
  if (more < 0 || end - at < more) return kStray + lead;
  wchar_t c = lead & (0x3F >> more);
  for (int i = 0; i < more; ++i) {
    if ((at[i] & 0xC0) != 0x80) return kStray + lead;
    c = (c << 6) | (at[i] & 0x3F);
  }
  at += more;
  return c;
}

locale_t unicodeCase() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

wchar_t folded(wchar_t c, locale_t locale) {
  if (c >= 0x110000) return c;
  if (!locale) return c < 0x80 && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  return static_cast<wchar_t>(towlower_l(towupper_l(static_cast<wint_t>(c), locale), locale));
}

}  // namespace

std::wstring foldedName(const char* name) {
  locale_t locale = unicodeCase();
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  const unsigned char* end = at + std::strlen(name);
  std::wstring key;
  while (at < end) key.push_back(folded(nextCharacter(at, end), locale));
  return key;
}

const std::string* FoldedNames::Claim(const char* name) {
  auto [first, added] = first_.try_emplace(foldedName(name), name);
  return added || first->second == name ? nullptr : &first->second;
}

}  // namespace zelnor
