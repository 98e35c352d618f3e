#include "platform/locale.h"

#include <langinfo.h>
#include <locale.h>

namespace platform {

NumberSeparators UserNumberSeparators() {
  NumberSeparators s;
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return s;
  const char* dec = nl_langinfo_l(RADIXCHAR, loc);
  const char* th = nl_langinfo_l(THOUSEP, loc);
  // Multi-byte separators (e.g. a narrow no-break space) do not fit one char.
  if (dec && dec[0] && !dec[1]) s.decimal = dec[0];
  if (th && th[0] && !th[1])
    s.thousands = th[0];
  else
    s.thousands = s.decimal == ',' ? '.' : ',';
  if (s.thousands == s.decimal) s.thousands = s.decimal == ',' ? '.' : ',';
  freelocale(loc);
  return s;
}

}  // namespace platform
