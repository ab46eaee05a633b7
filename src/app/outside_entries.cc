#include "app/outside_entries.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/atomic_file.h"
#include "base/format.h"

namespace app {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::vector<std::pair<std::string, std::string>> keys;  // the main group's, in order
  const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : keys) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The [Desktop Entry] group; none when the text has no such group first.
std::optional<Entry> parse(std::string_view text) {
  Entry e;
  bool inMain = false, seenGroup = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (!seenGroup && line != "[Desktop Entry]") return std::nullopt;
      inMain = !seenGroup;
      seenGroup = true;
      continue;
    }
    if (!inMain) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    e.keys.emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  if (!seenGroup) return std::nullopt;
  return e;
}

bool isTrue(const std::string* v) { return v != nullptr && *v == "true"; }

// The key's name without its locale: "Name[ru_RU]" -> "Name".
std::string_view baseKey(std::string_view k) { return k.substr(0, k.find('[')); }

// The launcher as the first word of an Exec value: quoted where the desktop entry rules ask for
// it, then escaped as a string value.
std::string execWord(const std::string& path) {
  bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
  });
  std::string word;
  if (plain) {
    word = path;
  } else {
    word = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
      if (c == '%') word += '%';
      word += c;
    }
    word += "\"";
  }
  std::string escaped;
  for (char c : word) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// What a variant keeps of the original, besides Name and Exec.
const std::set<std::string_view>& keptKeys() {
  static const std::set<std::string_view> keys = {"GenericName", "Comment",  "Icon",
                                                  "Path",        "Terminal", "Categories",
                                                  "MimeType",    "Keywords", "TryExec",
                                                  "StartupNotify"};
  return keys;
}

std::string suffixFor(std::string_view key) {
  // "Name[ru]", "Name[ru_RU]", "Name[ru_RU@x]": Russian.
  if (key.size() >= 8 && key.substr(0, 7) == "Name[ru" && (key[7] == ']' || key[7] == '_' || key[7] == '@')) {
    return " (вне VPN)";
  }
  return " (outside VPN)";
}

}  // namespace

std::optional<DesktopApp> desktopAppOf(std::string_view text, const std::string& id) {
  auto e = parse(text);
  if (!e) return std::nullopt;
  const std::string* type = e->get("Type");
  const std::string* name = e->get("Name");
  const std::string* exec = e->get("Exec");
  if (type == nullptr || *type != "Application" || name == nullptr || name->empty() ||
      exec == nullptr || exec->empty()) {
    return std::nullopt;
  }
  if (isTrue(e->get("NoDisplay")) || isTrue(e->get("Hidden")) || e->get(kOutsideEntryKey)) {
    return std::nullopt;
  }
  return DesktopApp{id, *name};
}

base::Result<std::string> outsideVariant(std::string_view text, const std::string& launcher) {
  auto e = parse(text);
  if (!e || !desktopAppOf(text, "x")) return base::Error("not an application's desktop entry");
  std::string out = "[Desktop Entry]\nType=Application\n";
  for (const auto& [k, v] : e->keys) {
    if (baseKey(k) == "Name") out += base::cat(k, "=", v, suffixFor(k), "\n");
  }
  for (const auto& [k, v] : e->keys) {
    if (keptKeys().count(baseKey(k)) != 0) out += base::cat(k, "=", v, "\n");
  }
  out += base::cat("Exec=", execWord(launcher), " --outside -- ", *e->get("Exec"), "\n");
  out += base::cat(kOutsideEntryKey, "=true\n");
  return out;
}

std::vector<std::string> applicationFolders(EnvGet env) {
  std::vector<std::string> out;
  out.push_back(userApplicationsFolder(env));
  std::string dirs = env("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty() && d.front() == '/') out.push_back(d + "/applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::string userApplicationsFolder(EnvGet env) {
  auto xdg = env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg + "/applications";
  return env("HOME").value_or("") + "/.local/share/applications";
}

namespace {

// The entry file of `id` in the first folder that has it.
std::optional<fs::path> findEntry(const std::vector<std::string>& folders, const std::string& id) {
  std::error_code ec;
  for (const auto& folder : folders) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      std::string rel = fs::relative(it->path(), folder, ec).string();
      std::replace(rel.begin(), rel.end(), '/', '-');
      if (rel == id) return it->path();
    }
    ec.clear();
  }
  return std::nullopt;
}

bool safeId(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id != "." && id != ".." &&
         id.size() > 8 && id.substr(id.size() - 8) == ".desktop";
}

}  // namespace

std::vector<DesktopApp> installedApps(const std::vector<std::string>& folders) {
  std::map<std::string, std::optional<DesktopApp>> byId;
  std::error_code ec;
  for (const auto& folder : folders) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      std::string id = fs::relative(it->path(), folder, ec).string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (byId.count(id) != 0 || id.rfind(kOutsideEntryPrefix, 0) == 0) continue;
      auto text = base::readWholeFile(it->path().string());
      // A hidden entry in an earlier folder hides the same id in later ones.
      byId[id] = text ? desktopAppOf(*text, id) : std::nullopt;
    }
    ec.clear();
  }
  std::vector<DesktopApp> out;
  for (auto& [id, app] : byId) {
    if (app) out.push_back(std::move(*app));
  }
  std::sort(out.begin(), out.end(), [](const DesktopApp& a, const DesktopApp& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

base::Status writeOutsideEntry(const std::vector<std::string>& folders,
                               const std::string& userFolder, const std::string& id,
                               const std::string& launcher) {
  if (!safeId(id)) return base::Error(base::cat("not a desktop file id: ", base::quote(id)));
  auto path = findEntry(folders, id);
  if (!path) return base::Error(base::cat("no installed app ", base::quote(id)));
  auto text = base::readWholeFile(path->string());
  if (!text) return base::Error(base::cat("cannot read ", path->string()));
  auto variant = outsideVariant(*text, launcher);
  if (!variant) return base::Error::Wrap(path->string(), variant.error());
  std::error_code ec;
  fs::create_directories(userFolder, ec);
  if (ec) return base::Error(base::cat("create ", userFolder, ": ", ec.message()));
  return base::replaceFile((fs::path(userFolder) / (kOutsideEntryPrefix + id)).string(), *variant,
                           0644);
}

base::Status removeOutsideEntry(const std::string& userFolder, const std::string& id) {
  if (!safeId(id)) return base::Error(base::cat("not a desktop file id: ", base::quote(id)));
  std::error_code ec;
  fs::remove(fs::path(userFolder) / (kOutsideEntryPrefix + id), ec);
  if (ec) return base::Error(base::cat("remove the outside entry of ", id, ": ", ec.message()));
  return base::ok();
}

}  // namespace app
