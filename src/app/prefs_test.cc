#include "app/prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

using testsupport::readFile;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("qv-prefs-") {}
};

TEST(Prefs, TheFileHoldsEveryKeyInOrderIndentedByTwoWithoutAFinalLineFeed) {
  Prefs p;
  p.adBlock = true;
  p.lastServerID = 7;
  p.helperPort = 47000;
  p.helperToken = "t<&>";
  p.helperVersion = "1";
  p.installID = std::string(48, 'a');
  p.killSwitch = true;
  p.allowLAN = false;
  p.startAtLogin = true;
  p.bypassRemote = false;
  p.bypassUser = {{BypassEntry::Kind::Domain, "bank.example", BypassEntry::Way::Direct},
                  {BypassEntry::Kind::Network, "192.168.7.0/24", BypassEntry::Way::Tunnel}};
  p.outsideApps = {"firefox-esr.desktop"};
  EXPECT_EQ(encodePrefs(p),
            "{\n"
            "  \"ad_block\": true,\n"
            "  \"last_server_id\": 7,\n"
            "  \"helper_port\": 47000,\n"
            "  \"helper_token\": \"t\\u003c\\u0026\\u003e\",\n"
            "  \"helper_version\": \"1\",\n"
            "  \"install_id\": \"" +
                std::string(48, 'a') +
                "\",\n"
                "  \"kill_switch\": true,\n"
                "  \"allow_lan\": false,\n"
                "  \"start_at_login\": true,\n"
                "  \"connect_on_start\": false,\n"
                "  \"stay_connected\": false,\n"
                "  \"bypass_remote\": false,\n"
                "  \"bypass_user\": [\n"
                "    {\n"
                "      \"kind\": \"domain\",\n"
                "      \"value\": \"bank.example\",\n"
                "      \"way\": \"direct\"\n"
                "    },\n"
                "    {\n"
                "      \"kind\": \"network\",\n"
                "      \"value\": \"192.168.7.0/24\",\n"
                "      \"way\": \"tunnel\"\n"
                "    }\n"
                "  ],\n"
                "  \"outside_apps\": [\n"
                "    \"firefox-esr.desktop\"\n"
                "  ]\n"
                "}");
  Prefs back;
  decodePrefs(encodePrefs(p), back);
  EXPECT_EQ(back, p);
}

TEST(Prefs, LoadingTakesWhatFitsAndLeavesTheRest) {
  Prefs before;
  before.lastServerID = 3;
  before.helperToken = "old";
  struct Case {
    const char* what;
    const char* text;
    Prefs want;
  } cases[] = {
      {"not JSON", "{\"ad_block\": tru", before},
      {"not an object", "[1,2]", before},
      {"a port given as a string", R"({"helper_port":"47000","ad_block":true,"install_id":"x"})",
       [&] {
         Prefs w = before;
         w.adBlock = true;
         w.installID = "x";
         return w;
       }()},
      {"keys of another version", R"({"theme":"dark","last_server_id":9})",
       [&] {
         Prefs w = before;
         w.lastServerID = 9;
         return w;
       }()},
      {"a port beyond an int", R"({"helper_port":99999999999,"helper_version":"0.18"})",
       [&] {
         Prefs w = before;
         w.helperVersion = "0.18";
         return w;
       }()},
      // An older file has neither bypass key: the switch is on and the list empty.
      {"bypass keys absent", R"({"ad_block":true})",
       [&] {
         Prefs w = before;
         w.adBlock = true;
         return w;
       }()},
      {"a bad bypass entry among good ones",
       R"({"bypass_remote":false,"bypass_user":[{"kind":"domain","value":"a.example","way":"direct"},)"
       R"({"kind":"site","value":"b.example","way":"direct"},{"kind":"domain","value":"c.example"},)"
       R"({"kind":"network","value":"","way":"tunnel"},"d.example",7,)"
       R"({"kind":"network","value":"10.1.0.0/16","way":"tunnel","note":"office"}]})",
       [&] {
         Prefs w = before;
         w.bypassRemote = false;
         w.bypassUser = {{BypassEntry::Kind::Domain, "a.example", BypassEntry::Way::Direct},
                         {BypassEntry::Kind::Network, "10.1.0.0/16", BypassEntry::Way::Tunnel}};
         return w;
       }()},
      {"bypass_user that is not a list", R"({"bypass_user":{"kind":"domain"},"bypass_remote":0})",
       before},
  };
  for (const auto& c : cases) {
    Prefs p = before;
    decodePrefs(c.text, p);
    EXPECT_EQ(p, c.want) << c.what;
  }
}

TEST(PrefsPath, FollowsTheXdgRulesWithTheirFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}}, "/x/conf/Quorvantis/prefs.json"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/Quorvantis/prefs.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/Quorvantis/prefs.json"},
      // A relative XDG_CONFIG_HOME is to be ignored.
      {{{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/home/u"}}, "/home/u/.config/Quorvantis/prefs.json"},
      {{{"XDG_CONFIG_HOME", "/x/conf"}}, "/x/conf/Quorvantis/prefs.json"},
      {{}, "Quorvantis/prefs.json"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(prefsPath(env), c.want);
  }
}

TEST(PrefsFile, AFirstSaveMakesPrivateFoldersAndAPrivateFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "home/.config/Quorvantis/prefs.json";
  ASSERT_TRUE(writePrefsFile(file.string(), "{}"));
  EXPECT_EQ(readFile(file), "{}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "home"), 0700u);
  EXPECT_FALSE(readPrefsFile((tmp.path() / "missing.json").string()).has_value());
}

TEST(PrefsFile, ASaveReplacesTheFileWholeAndMakesItAndItsFolderPrivate) {
  TempDir tmp;
  fs::path dir = tmp.path() / "Quorvantis";
  fs::create_directories(dir);
  fs::path file = dir / "prefs.json";
  ::chmod(tmp.path().c_str(), 0755);
  // Left readable by others by an earlier version or by hand.
  for (mode_t before : {0644u, 0666u, 0400u}) {
    std::ofstream(file) << "a much longer old text than the new one";
    ::chmod(file.c_str(), before);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(writePrefsFile(file.string(), "new"));
    EXPECT_EQ(readPrefsFile(file.string()), "new");
    EXPECT_EQ(modeOf(file), 0600u) << std::oct << before;
    EXPECT_EQ(modeOf(dir), 0700u) << std::oct << before;
    EXPECT_EQ(modeOf(tmp.path()), 0755u) << "folders above are left alone";
  }
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PrefsFile, ASaveThatRunsOutOfSpaceLeavesTheOldFileAsItWas) {
  TempDir tmp;
  fs::path file = tmp.path() / "prefs.json";
  std::ofstream(file) << "old";
  // A file size limit stands in for a full disk: the write fails part way (EFBIG).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = writePrefsFile(file.string(), std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace app
