// Domain names as the bypass rules hold them: lower-case ASCII labels, internationalised labels
// in their punycode form ("xn--..."), no trailing dot. Pure text work: no OS headers.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bypass {

// The matching form of a user's or the service's domain entry. Accepted: a name of labels
// separated by dots, written in any case, with a leading "." or "*." (both mean what the name
// alone means: itself and every name under it) and one trailing dot; labels in UTF-8 are
// lower-cased and converted to punycode, and the ideographic full stops count as dots. Each label
// is 1 to 63 characters of letters, digits, '-' and '_', not starting or ending with '-'; the
// whole name at most 253 characters. Anything else is an error saying what is wrong, without
// the entry itself (the caller names it).
base::Result<std::string> normalizeDomain(std::string_view entry);

// RFC 3492 punycode of one label's code points (without the "xn--" prefix).
std::string punycodeEncode(const std::u32string& label);

}  // namespace bypass
