// Versions of the application as the updater compares them: numbers separated by dots ("0.23",
// "1.4.2"), optionally followed by "~" and a tag for a development build ("0.23~dev"), which
// comes before the same numbers without a tag. Missing numbers count as 0, so "1.2" equals
// "1.2.0".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace app {

// Below 0 when a is older than b, 0 when they are the same version, above 0 when a is newer. An
// error names a text that is not a version.
base::Result<int> compareVersions(std::string_view a, std::string_view b);

// Whether an update of version `offered` may replace the running version `current`: only a newer
// one may. The errors are the update's messages: "в обновлении не указана версия" (with the reason
// when the text is no version) and "обновление не новее установленной версии: %s (установлена %s)".
base::Status requireNewer(const std::string& offered, const std::string& current);

}  // namespace app
