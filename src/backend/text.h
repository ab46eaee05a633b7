// Small text helpers of the control-plane client.
#pragma once

#include <string>
#include <string_view>

namespace backend {

// The text without leading and trailing white space: ASCII blanks and controls \t \n \v \f \r,
// and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8.
std::string trimSpace(std::string_view s);

// The text as a URL query value: a blank becomes '+', letters, digits and - _ . ~ stay, every
// other byte becomes %XX (upper-case hex).
std::string queryEscape(std::string_view s);

}  // namespace backend
