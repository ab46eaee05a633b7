#include "base/code_requirement.h"

#include "base/format.h"

namespace base {

bool validTeamID(const std::string& team) {
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string publisherRequirement(const std::string& team) {
  return cat(
      "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "
      "certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and "
      "certificate leaf[subject.OU] = \"",
      team, "\"");
}

}  // namespace base
