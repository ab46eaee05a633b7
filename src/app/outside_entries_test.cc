#include "app/outside_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr char kFirefox[] = R"([Desktop Entry]
Version=1.0
Name=Firefox
Name[ru]=Файрфокс
Name[de]=Firefox
GenericName=Web Browser
Comment=Browse the Web
Exec=/usr/lib/firefox/firefox %u
Icon=firefox
Terminal=false
Type=Application
MimeType=text/html;x-scheme-handler/http;
Categories=Network;WebBrowser;
StartupNotify=true
DBusActivatable=true
Actions=new-window;

[Desktop Action new-window]
Name=New Window
Exec=/usr/lib/firefox/firefox --new-window %u
)";

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(OutsideEntriesTest, WhichEntriesAreApps) {
  const struct {
    const char* text;
    bool app;
  } cases[] = {
      {kFirefox, true},
      {"[Desktop Entry]\nType=Application\nName=X\nExec=x\nNoDisplay=true\n", false},
      {"[Desktop Entry]\nType=Application\nName=X\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Link\nName=X\nURL=https://example.com\n", false},
      {"[Desktop Entry]\nType=Application\nName=X\n", false},
      {"[Desktop Entry]\nType=Application\nName=X (outside VPN)\nExec=q --outside -- x\n"
       "X-Quorvantis-Outside=true\n",
       false},
      {"[Other]\nType=Application\nName=X\nExec=x\n", false},
      {"not an entry", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopAppOf(c.text, "x.desktop").has_value(), c.app) << c.text;
}

TEST(OutsideEntriesTest, TheVariantStartsTheSameCommandThroughTheLauncher) {
  auto v = outsideVariant(kFirefox, "/opt/quorvantis/quorvantis");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_NE(v->find("\nName=Firefox (outside VPN)\n"), std::string::npos) << *v;
  EXPECT_NE(v->find("\nName[ru]=Файрфокс (вне VPN)\n"), std::string::npos) << *v;
  EXPECT_NE(v->find("\nName[de]=Firefox (outside VPN)\n"), std::string::npos) << *v;
  EXPECT_NE(v->find("\nExec=/opt/quorvantis/quorvantis --outside -- /usr/lib/firefox/firefox %u\n"),
            std::string::npos)
      << *v;
  EXPECT_NE(v->find("\nIcon=firefox\n"), std::string::npos);
  EXPECT_NE(v->find("\nMimeType=text/html;x-scheme-handler/http;\n"), std::string::npos);
  // Either would start the program without the launcher.
  EXPECT_EQ(v->find("DBusActivatable"), std::string::npos) << *v;
  EXPECT_EQ(v->find("Action"), std::string::npos) << *v;
  EXPECT_EQ(v->find("--new-window"), std::string::npos) << *v;

  // A launcher path with a blank, a quote and a percent sign, as the entry rules quote it.
  auto odd = outsideVariant(kFirefox, "/home/u/My Apps/q\"v%/quorvantis");
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find(R"(Exec="/home/u/My Apps/q\\"v%%/quorvantis" --outside -- )"), std::string::npos)
      << *odd;
  EXPECT_FALSE(outsideVariant("[Desktop Entry]\nType=Link\nName=X\n", "/q"));
}

TEST(OutsideEntriesTest, InstalledAppsAndTheirVariantsInTheUsersFolder) {
  const fs::path root = fs::temp_directory_path() / ("qv-entries-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path user = root / "home/applications", sys = root / "usr/applications";
  put(sys / "firefox.desktop", kFirefox);
  put(sys / "kde/okular.desktop", "[Desktop Entry]\nType=Application\nName=Okular\nExec=okular %U\n");
  put(sys / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Zed\nExec=zed\n");
  // The user's own entry of the same id hides the system's.
  put(user / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Zed\nExec=zed\nHidden=true\n");
  const std::vector<std::string> folders = {user.string(), sys.string()};

  auto apps = installedApps(folders);
  EXPECT_EQ(apps, (std::vector<DesktopApp>{{"firefox.desktop", "Firefox"}, {"kde-okular.desktop", "Okular"}}));

  ASSERT_TRUE(writeOutsideEntry(folders, user.string(), "kde-okular.desktop", "/opt/q/quorvantis"));
  const fs::path variant = user / "quorvantis-outside-kde-okular.desktop";
  ASSERT_TRUE(fs::exists(variant));
  EXPECT_EQ(installedApps(folders).size(), 2u) << "a variant is never offered";
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    ASSERT_TRUE(writeOutsideEntry(folders, user.string(), "firefox.desktop", "/opt/q/quorvantis"));
    for (const char* f : {"quorvantis-outside-kde-okular.desktop", "quorvantis-outside-firefox.desktop"}) {
      std::string cmd = "desktop-file-validate '" + (user / f).string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << *base::readWholeFile((user / f).string());
    }
  }
  EXPECT_FALSE(writeOutsideEntry(folders, user.string(), "missing.desktop", "/q"));
  EXPECT_FALSE(writeOutsideEntry(folders, user.string(), "../x.desktop", "/q"));
  ASSERT_TRUE(removeOutsideEntry(user.string(), "kde-okular.desktop"));
  EXPECT_FALSE(fs::exists(variant));
  EXPECT_TRUE(removeOutsideEntry(user.string(), "kde-okular.desktop")) << "already gone is fine";
  fs::remove_all(root);
}

}  // namespace
}  // namespace app
