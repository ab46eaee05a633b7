// The control server's side of staying connected: which requests keep or clear the wish, and the
// bring-up at start with its retries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "eventually.h"
#include "ipc/records.h"
#include "ipc/saved_session.h"
#include "ipc/server.h"
#include "ipc/test_support.h"
#include "status_assertions.h"

namespace ipc {
namespace {

using namespace ipc::testing;
using testsupport::eventually;
namespace fs = std::filesystem;

// Drives a running control server over loopback HTTP and checks the saved session file against the
// answers, the log and the calls a fake tunnel records. Each test gets its own temporary
// directory, and a SavedSession on it is handed to the server before its thread starts. One test
// follows the file through a series of requests; the other two start with a record to restore and
// a tunnel whose Restore fails a set number of times. The tunnel is declared before the server, so
// the server's thread is joined while the tunnel still exists.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Restore fails `failures` times, then brings the session up as Up does.
class FlakyTunnel : public FakeTunnel {
 public:
  base::Status Restore(const session::Params& p) override {
    ++restores;
    // fetch_sub gives the value before the subtraction: with failures at 3, calls see 3, 2 and 1
    // and fail, and the fourth sees 0 and goes on to Up.
    if (failures.fetch_sub(1) > 0) return base::Error("find default gateway: no default route");
    return Up(p);
  }
  // Atomic because the test reads and sets these while the server's side calls Restore.
  std::atomic<int> failures{0};
  std::atomic<int> restores{0};
};

class StayConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/qv-stay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = std::make_shared<SavedSession>(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ServerTimings timings() {
    ServerTimings t;
    t.restoreFirstRetry = std::chrono::milliseconds(10);
    t.restoreMaxRetry = std::chrono::milliseconds(40);
    return t;
  }
  // The record is captured by value, so the callback doesn't depend on the caller's argument
  // living on.
  std::function<void(Server&)> keep(std::optional<session::Params> restore = {}) {
    return [this, restore](Server& s) { s.keepSessions(saved_, restore); };
  }
  // Built by decoding a connect body, so it can be compared whole with what reaches Up.
  static session::Params record() {
    auto p = decodeParams(connectBody(R"("host":"203.0.113.7","port":443,"kill_switch":true,)"
                                      R"("stay_connected":true)"));
    return *p;
  }
  bool kept() const { return fs::exists(saved_->path()); }
  static std::string status(int port) { return exchange(port, "GET", "/status", kToken).body; }

  std::string dir_;
  std::shared_ptr<SavedSession> saved_;
};

TEST_F(StayConnectedTest, RequestsKeepAndClearTheWish) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, /*daemon=*/true, timings(), "127.0.0.1:0", keep());
  const std::string stay = connectBody(R"("host":"h","port":443,"stay_connected":true)");
  const std::string plain = connectBody(R"("host":"h","port":443)");
  auto post = [&](const char* path, const std::string& body = "") {
    return exchange(srv.port(), "POST", path, kToken, body).status;
  };

  ASSERT_EQ(post("/connect", stay), 200);
  ASSERT_TRUE(kept());
  auto back = saved_->Load();
  ASSERT_OK(back);
  EXPECT_TRUE((*back)->stayConnected);
  EXPECT_EQ((*back)->host, "h");
  // Connected by request: not "restored".
  EXPECT_EQ(status(srv.port()).find("restored"), std::string::npos);

  struct Step {
    const char* what;
    const char* path;
    std::string body;
  } clearing[] = {
      {"a connect without the wish", "/connect", plain},
      {"a disconnect", "/disconnect", ""},
      {"a quit request", "/quit", ""},
  };
  // Each step connects with the wish first, so the file is there to be cleared. The connect after
  // the loop follows the quit and expects 200, so this test relies on the daemon still serving
  // then.
  for (const Step& s : clearing) {
    ASSERT_EQ(post("/connect", stay), 200) << s.what;
    ASSERT_TRUE(kept()) << s.what;
    EXPECT_EQ(post(s.path, s.body), 200) << s.what;
    EXPECT_FALSE(kept()) << s.what;
  }
  // A connect that fails leaves no wish behind either, the earlier one included.
  ASSERT_EQ(post("/connect", stay), 200);
  tun.upError = "resolve server \"h\": no such host";
  EXPECT_EQ(post("/connect", stay), 500);
  EXPECT_FALSE(kept());
}

TEST_F(StayConnectedTest, RestoresAtStartRetryingWithAGrowingPause) {
  FlakyTunnel tun;
  tun.failures = 3;
  ASSERT_OK(saved_->Save(record()));
  RunningServer srv(tun, kToken, 0, true, timings(), "127.0.0.1:0", keep(record()));
  // The tunnel is up a moment before the server notes the restore: wait for what status says.
  ASSERT_TRUE(eventually([&] {
    // Both fields are looked for in one answer, so they must hold at the same moment.
    const std::string s = status(srv.port());
    return s.find(R"("state":"connected")") != std::string::npos &&
           s.find(R"("restored":true)") != std::string::npos;
  })) << status(srv.port());
  EXPECT_EQ(tun.restores.load(), 4);
  // A failed Restore returns before Up, so four tries leave a single recorded bring-up.
  ASSERT_EQ(tun.ups().size(), 1u);
  EXPECT_EQ(tun.ups()[0], record());

  std::vector<std::string> pauses;
  for (const auto& line : srv.logs()) {
    auto at = line.find("again in ");
    if (line.find("ipc: restoring the session failed: find default gateway") != std::string::npos &&
        at != std::string::npos) {
      // 9 is the length of "again in ", which leaves just the pause, such as "10ms".
      pauses.push_back(line.substr(at + 9));
    }
  }
  // The first pause is 10 ms and doubles to 20, then to 40, which is also the maximum set in
  // timings().
  EXPECT_EQ(pauses, (std::vector<std::string>{"10ms", "20ms", "40ms"}));

  // Any request that changes the session ends "restored"; the wish is the new request's.
  ASSERT_EQ(exchange(srv.port(), "POST", "/connect", kToken,
                     connectBody(R"("host":"h","port":443,"stay_connected":true)"))
                .status,
            200);
  EXPECT_EQ(status(srv.port()).find("restored"), std::string::npos);
  EXPECT_EQ((*saved_->Load())->host, "h");
}

TEST_F(StayConnectedTest, ADisconnectEndsTheRetries) {
  FlakyTunnel tun;
  // Large enough that the count can't run out during the test, so only the disconnect can end the
  // tries.
  tun.failures = 1 << 30;
  ASSERT_OK(saved_->Save(record()));
  RunningServer srv(tun, kToken, 0, true, timings(), "127.0.0.1:0", keep(record()));
  // A second try shows that the loop is already retrying when the disconnect arrives.
  ASSERT_TRUE(eventually([&] { return tun.restores.load() >= 2; }));
  ASSERT_EQ(exchange(srv.port(), "POST", "/disconnect", kToken).status, 200);
  EXPECT_FALSE(kept());
  // The loop says when it ends; no try comes after that.
  auto ended = [&] {
    for (const auto& line : srv.logs()) {
      if (line.find("was replaced or cleared — no more tries") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(ended));
  // Read only after the loop has logged its end; a try still under way could otherwise raise the
  // count later.
  const int final = tun.restores.load();
  ASSERT_EQ(exchange(srv.port(), "GET", "/ping", kToken).status, 200);
  EXPECT_EQ(tun.restores.load(), final);
  EXPECT_EQ(tun.State(), "disconnected");
}

}  // namespace
}  // namespace ipc
