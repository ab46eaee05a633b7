// The page's files as the shell serves them: a flat table of paths relative to the web root
// ("index.html", "assets/index-x.js") with their bytes. The executable's table is generated at
// build time from frontend/dist and lives for the whole process; nothing is read from disk.
#pragma once

#include <span>
#include <string_view>

namespace shell {

struct Asset {
  std::string_view path;  // relative to the web root, no leading '/'
  std::string_view data;
};

using Assets = std::span<const Asset>;

// The built page carried in GUI mode's module (frontend/dist).
Assets pageAssets();

// The asset for a request path such as "/", "/index.html" or "/assets/x.js": the root gives
// index.html; a query or fragment is ignored; nullptr when nothing matches.
const Asset* findAsset(Assets assets, std::string_view requestPath);

// The Content-Type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view mimeType(std::string_view path);

}  // namespace shell
