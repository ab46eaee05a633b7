// The block list of advertising, analytics, attribution and crash-reporting domains used when
// ad blocking is on, by the DNS interception and by the TCP relay's server-name check.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace vlessmini {

// Lower case, no trailing dot. Filled once, never changed; read without a lock.
const std::unordered_set<std::string_view>& adDomains();

// True when `name` or one of its parent domains is listed: a listed domain blocks itself and
// every name below it, but not a name that merely ends in the same letters. `name` is expected
// in lower case, as qnameFromQuery and parseTLSSNI give it.
bool isAdBlocked(std::string_view name);

}  // namespace vlessmini
