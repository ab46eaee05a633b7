// App's preferences: loaded once by the start-up hook, saved whole after every change.
#include "app/app.h"
#include "base/rand_token.h"

namespace app {

void App::loadPrefsLocked() {
  if (auto text = readPrefsFile(prefPath_)) decodePrefs(*text, prefs_);
  // An exception that is no site or network (edited by hand, or from a version that checked
  // less) would make the helper refuse every connect: it is dropped, the others are kept.
  prefs_.bypassUser = cleanBypassEntries(prefs_.bypassUser);
}

void App::savePrefs() {
  // saveMu_ is taken first, so the record is read and written in one go: saves never mix, and
  // the file always ends with the newest record. A failed write is not reported; the next save
  // tries again.
  std::lock_guard<std::mutex> order(saveMu_);
  std::string text, path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    text = encodePrefs(prefs_);
    path = prefPath_;
  }
  if (path.empty()) return;
  (void)writePrefsFile(path, text);
}

std::string App::installID() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!prefs_.installID.empty()) return prefs_.installID;
    auto token = base::randToken();
    if (!token) return "";
    prefs_.installID = *token;
    id = *token;
  }
  savePrefs();
  return id;
}

Prefs App::prefsSnapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_;
}

bool App::helperKnown() {
  std::lock_guard<std::mutex> lock(mu_);
  return helper_ != nullptr;
}

}  // namespace app
