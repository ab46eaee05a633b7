/*
 * Checks asset lookup and content types against a small fixed tree, then runs the same lookup over
 * the real built page. The fixed tree pins the matching rules, while the last test ties the
 * embedded table to what its own index.html refers to.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

const Asset kTree[] = {
    {"index.html", "<html>"},
    {"assets/index-x.js", "js"},
    {"assets/style-y.css", "css"},
};

TEST(FindAsset, RootAndIndexGiveIndexHtml) {
  for (auto path : {"/", "", "/index.html", "/?lang=ru", "/#top"}) {
    const Asset* a = findAsset(kTree, path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->path, "index.html") << path;
  }
}

TEST(FindAsset, NestedPathsMatchExactlyAndNothingElseDoes) {
  ASSERT_NE(findAsset(kTree, "/assets/index-x.js?v=1"), nullptr);
  EXPECT_EQ(findAsset(kTree, "/assets/index-x.js?v=1")->data, "js");
  // Matching is exact: no folder listing, no resolving of "..", no case folding and no tolerance
  // for a trailing slash.
  for (auto path : {"/assets/", "/assets/../index.html", "/missing.js", "/ASSETS/index-x.js",
                    "/assets/index-x.js/"}) {
    EXPECT_EQ(findAsset(kTree, path), nullptr) << path;
  }
}

TEST(MimeType, ByExtensionCaseInsensitive) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-Cu-3NjTS.js", "text/javascript; charset=utf-8"},
      {"assets/style.CSS", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"README", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  // In "dir.js/file" the dot belongs to the folder, so the name has no extension and gets the
  // default type.
  for (const auto& c : cases) EXPECT_EQ(mimeType(c.path), c.type) << c.path;
}

TEST(PageAssets, CarriesTheBuiltPage) {
  const Asset* index = findAsset(pageAssets(), "/");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<div id=\"root\">"), std::string_view::npos);
  // Every script and style sheet the index names is carried too.
  for (const char* attr : {"src=\"./", "href=\"./"}) {
    for (size_t at = index->data.find(attr); at != std::string_view::npos;
         at = index->data.find(attr, at + 1)) {
      auto start = at + std::string_view(attr).size();
      // The marker's "./" is skipped, so the name looks like "assets/x.js", and findAsset must
      // also accept paths without a leading slash.
      auto name = index->data.substr(start, index->data.find('"', start) - start);
      EXPECT_NE(findAsset(pageAssets(), name), nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace shell
