#include "platform/text_locale.h"

#include <locale.h>

namespace {

locale_t utf8_ctype() {
  // Created once for the process and never freed: threads may use it at any time.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

}  // namespace

Utf8TextScope::Utf8TextScope() {
  if (const locale_t utf8 = utf8_ctype()) previous_ = uselocale(utf8);
}

Utf8TextScope::~Utf8TextScope() {
  if (previous_) uselocale(static_cast<locale_t>(previous_));
}
