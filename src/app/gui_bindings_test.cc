#include "app/gui_bindings.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "status_assertions.h"

namespace app {
namespace {

using base::Json;

class RecordingContext : public shell::Context {
 public:
  void Quit() override { ++quits; }
  void OpenURL(const std::string& url) override { opened.push_back(url); }
  int quits = 0;
  std::vector<std::string> opened;
};

class GuiBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-bindings-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    AppDeps deps;
    deps.cp = backend::Client::New();
    deps.prefsPath = [this] { return dir_ + "/prefs.json"; };
    deps.applicationFolders = {dir_ + "/user-apps", dir_ + "/system-apps"};
    deps.executablePath = []() -> base::Result<std::string> { return std::string("/opt/q/quorvantis"); };
    app_ = NewApp(std::move(deps));
    for (auto& b : guiBindings(*app_)) ops_.emplace_back(b.name, b.call);
  }
  void TearDown() override {
    app_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  base::Result<Json> call(const std::string& name, const Json& args) {
    for (auto& [n, op] : ops_) {
      if (n == name) return op(args);
    }
    return base::Error("no binding " + name);
  }
  std::string prefsFile() {
    std::ifstream in(dir_ + "/prefs.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::unique_ptr<App> app_;
  std::vector<std::pair<std::string, shell::Operation>> ops_;
};

TEST_F(GuiBindingsTest, EveryOperationThePageCallsInItsName) {
  std::vector<std::string> names;
  for (auto& [n, op] : ops_) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Bootstrap", "RefreshServers", "PingAll", "Connect",
                                             "Disconnect", "Status", "SetAdBlock", "SetKillSwitch",
                                             "SetAllowLAN", "SubmitSupport", "SupportHistory",
                                             "OpenURL", "UpdateApp", "SetStartAtLogin",
                                             "SetConnectOnStart", "SetStayConnected", "SetBypassRemote",
                                             "AddBypassEntry", "RemoveBypassEntry", "OutsideApps",
                                             "SetOutsideApp", "SetLanguage"}));
}

// The page lists the installed apps and picks some: each picked one gets its variant entry in the
// user's folder and is kept in the preferences; taken off the list, both go.
TEST_F(GuiBindingsTest, AppsOutsideTheTunnelGetAnEntryOfTheirOwn) {
  RecordingContext ctx;
  app_->startup(ctx);
  std::filesystem::create_directories(dir_ + "/system-apps");
  std::ofstream(dir_ + "/system-apps/game.desktop")
      << "[Desktop Entry]\nType=Application\nName=Game\nExec=/usr/games/game\nIcon=game\n";
  auto listed = call("OutsideApps", Json::array());
  ASSERT_OK(listed);
  if (!(*listed)["supported"].get<bool>()) GTEST_SKIP() << "not offered on this system";
  EXPECT_EQ((*listed)["apps"], Json::parse(R"([{"id":"game.desktop","name":"Game","outside":false}])"));

  ASSERT_OK(call("SetOutsideApp", Json::array({"game.desktop", true})));
  const std::string variant = dir_ + "/user-apps/quorvantis-outside-game.desktop";
  std::ifstream in(variant);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Name=Game (outside VPN)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=/opt/q/quorvantis --outside -- /usr/games/game\n"), std::string::npos) << text;
  EXPECT_NE(prefsFile().find("\"game.desktop\""), std::string::npos) << prefsFile();
  EXPECT_EQ((*call("OutsideApps", Json::array()))["apps"][0]["outside"], true);
  EXPECT_FALSE(call("SetOutsideApp", Json::array({"gone.desktop", true})));
  EXPECT_EQ(app_->prefsSnapshot().outsideApps, std::vector<std::string>{"game.desktop"});

  ASSERT_OK(call("SetOutsideApp", Json::array({"game.desktop", false})));
  EXPECT_FALSE(std::filesystem::exists(variant));
  EXPECT_TRUE(app_->prefsSnapshot().outsideApps.empty());
  app_->shutdown(ctx);
}

TEST_F(GuiBindingsTest, ResultsInTheirJsonFormsAndNullForNone) {
  auto status = call("Status", Json::array());
  ASSERT_OK(status);
  EXPECT_EQ(*status,
            Json::parse(R"({"state":"disconnected","since":0,"rx_bytes":0,"tx_bytes":0})"));
  auto off = call("Disconnect", Json::array());
  ASSERT_OK(off);
  EXPECT_TRUE(off->is_null());
}

TEST_F(GuiBindingsTest, ArgumentsReachTheController) {
  RecordingContext ctx;
  app_->startup(ctx);
  ASSERT_OK(call("SetAdBlock", Json::array({true})));
  EXPECT_TRUE(app_->prefsSnapshot().adBlock);
  EXPECT_NE(prefsFile().find("\"ad_block\": true"), std::string::npos) << prefsFile();
  // The list after the change, in its JSON form; no session, so nothing else happens.
  auto list = call("AddBypassEntry", Json::array({"domain", "Bank.Example.", "direct"}));
  ASSERT_OK(list);
  EXPECT_EQ(*list, Json::parse(R"([{"kind":"domain","value":"bank.example","way":"direct"}])"));
  ASSERT_OK(call("SetBypassRemote", Json::array({false})));
  EXPECT_FALSE(app_->prefsSnapshot().bypassRemote);
  auto after = call("RemoveBypassEntry", Json::array({"domain", "bank.example"}));
  ASSERT_OK(after);
  EXPECT_EQ(*after, Json::array());
  ASSERT_OK(call("OpenURL", Json::array({"https://quorvantis.invalid/invite"})));
  EXPECT_EQ(ctx.opened, std::vector<std::string>{"https://quorvantis.invalid/invite"});
  app_->shutdown(ctx);
}

TEST_F(GuiBindingsTest, WrongArgumentsAreRejectedBeforeTheController) {
  struct Case {
    const char* op;
    const char* args;
    const char* text;
  } cases[] = {
      {"Connect", R"(["1"])", "Connect: argument 1: string is not int64"},
      {"Connect", "[]", "Connect: takes 1 argument, got 0"},
      {"SetAdBlock", "[1]", "SetAdBlock: argument 1: number is not bool"},
      {"SubmitSupport", "[null]", "SubmitSupport: argument 1: null is not string"},
      {"Status", "[1]", "Status: takes 0 arguments, got 1"},
      {"AddBypassEntry", R"(["domain","a.example"])", "AddBypassEntry: takes 3 arguments, got 2"},
  };
  for (const auto& c : cases) {
    auto r = call(c.op, Json::parse(c.args));
    ASSERT_FALSE(r.ok()) << c.op << c.args;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_FALSE(app_->prefsSnapshot().adBlock);
}

TEST_F(GuiBindingsTest, AControllerErrorRejectsWithItsTextUnchanged) {
  auto r = call("SubmitSupport", Json::array({"коротко"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "опишите проблему подробнее (хотя бы 10 символов)");
}

}  // namespace
}  // namespace app
