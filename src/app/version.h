// The application's version, as the page and the update check see it.
#pragma once

namespace app {

inline constexpr const char* kAppVersion = "0.23";

}  // namespace app
