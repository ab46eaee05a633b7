// The code requirement that macOS code of this publisher meets, for `codesign --verify -R`: a
// Developer ID certificate issued under Apple's root to one team. Pure text; builds everywhere.
#pragma once

#include <string>

namespace base {

// A Team ID as Apple issues them: ten upper-case letters and digits.
bool validTeamID(const std::string& team);

// The requirement a genuine image, bundle or executable of the team `team` meets.
std::string publisherRequirement(const std::string& team);

}  // namespace base
