#include "tunnel/hostnet/direct_table_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "base/ip_literal.h"
#include "eventually.h"
#include "fake_tools.h"
#include "status_assertions.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::eventually;
using testsupport::FakeReply;
using testsupport::FakeTools;

constexpr char kAnchor[] = "com.apple/quorvantis";

uint32_t ip(const char* text) { return *base::ipv4Value(text); }

// The answer of one Open, waited for (bounded) however it comes.
class Answer {
 public:
  session::DirectGate::Done done() {
    return [this](base::Status st) {
      std::lock_guard lock(mu_);
      st_ = std::move(st);
    };
  }
  bool arrived() {
    std::lock_guard lock(mu_);
    return st_.has_value();
  }
  // "ok", the error's text, or "none" when no answer came within the bound.
  std::string text() {
    if (!eventually([&] { return arrived(); }, 10s)) return "none";
    std::lock_guard lock(mu_);
    return st_->ok() ? "ok" : st_->error().message();
  }

 private:
  std::mutex mu_;
  std::optional<base::Status> st_;
};

class PfDirectTableTest : public ::testing::Test {
 public:
  void SetUp() override { tools.add("pfctl", says("", "1/1 addresses added.\n")); }

  std::unique_ptr<PfDirectTable> make(size_t maxAddresses = 16384) {
    PfDirectTable::Options o;
    o.anchor = kAnchor;
    o.log = [](std::string_view) {};
    o.maxAddresses = maxAddresses;
    auto t = std::make_unique<PfDirectTable>(o);
    session::Bypass rules;
    rules.domains = {"ru"};
    rules.networks = {"10.0.0.0/8", "198.51.100.0/24"};
    rules.tunnelNetworks = {"10.1.0.0/16", "198.51.100.0/24"};
    EXPECT_OK(t->setRules(rules));
    t->setResolvers({"192.168.1.1", "fe80::1", "bad"});
    auto loads = t->lockLoads();
    t->setLoaded(true);
    return t;
  }
  std::string open(PfDirectTable& t, const char* address, uint16_t port) {
    Answer a;
    t.Open(ip(address), port, a.done());
    return a.text();
  }
  static testsupport::FakeReply says(std::string out, std::string err = "", int status = 0) {
    return testsupport::says(std::move(out), std::move(err), status);
  }

  FakeTools tools;
};

// What may leave at once, what is added first, and what never may.
TEST_F(PfDirectTableTest, OpensEachDestinationTheWayItNeeds) {
  auto t = make();
  struct Case {
    const char* address;
    uint16_t port;
    const char* answer;
    std::vector<std::string> pfctl;  // the calls it makes
  };
  const Case cases[] = {
      // Inside a direct network: the loaded table holds it already.
      {"10.2.3.4", 443, "ok", {}},
      // A tunnel network carved out of it, and a network listed both ways (the tunnel wins).
      {"10.1.2.3", 443, "ok", {"-a com.apple/quorvantis -t direct -T add 10.1.2.3"}},
      {"198.51.100.7", 80, "ok", {"-a com.apple/quorvantis -t direct -T add 198.51.100.7"}},
      // Learned from a DNS answer or a server name: added once.
      {"93.184.216.34", 443, "ok", {"-a com.apple/quorvantis -t direct -T add 93.184.216.34"}},
      {"93.184.216.34", 80, "ok", {}},
      // DNS only to the network's own resolver.
      {"192.168.1.1", 53, "ok", {}},
      {"10.2.3.4", 53, "the kill switch lets DNS out only to the network's own resolver", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    tools.clearCalls();
    EXPECT_EQ(open(*t, c.address, c.port), c.answer);
    EXPECT_EQ(tools.callLines("pfctl"), c.pfctl);
  }
  EXPECT_THAT(t->resolvers(), ElementsAre("192.168.1.1"));
  EXPECT_EQ(t->entriesText(),
            "10.0.0.0/8\n!10.1.0.0/16\n!198.51.100.0/24\n10.1.2.3\n198.51.100.7\n93.184.216.34\n");
}

// Without the kill switch's rules nothing blocks: no tool runs at all.
TEST_F(PfDirectTableTest, NothingToOpenWhileNoKillSwitchIsLoaded) {
  auto t = make();
  t->clear();
  EXPECT_EQ(open(*t, "93.184.216.34", 443), "ok");
  EXPECT_EQ(open(*t, "10.2.3.4", 53), "ok");
  EXPECT_THAT(tools.callLines("pfctl"), IsEmpty());
  EXPECT_EQ(t->entriesText(), "");
}

// Dials that ask while an addition runs wait for one call that adds all their addresses; two
// dials to the same address share it.
TEST_F(PfDirectTableTest, AddressesAskedTogetherAreAddedInOneCall) {
  const auto started = tools.bin().parent_path() / "started";
  const auto go = tools.bin().parent_path() / "go";
  FakeReply first = says("", "1/1 addresses added.\n");
  first.run =
      "touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done";
  tools.on("pfctl", {"-a", kAnchor, "-t", "direct", "-T", "add", "203.0.113.1"}, first);
  auto t = make();

  Answer a, b1, b2, c;
  t->Open(ip("203.0.113.1"), 443, a.done());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 10s));
  t->Open(ip("203.0.113.2"), 443, b1.done());
  t->Open(ip("203.0.113.3"), 443, c.done());
  t->Open(ip("203.0.113.2"), 80, b2.done());
  EXPECT_FALSE(b1.arrived());
  std::ofstream(go.string()).put('\n');
  for (Answer* x : {&a, &b1, &b2, &c}) EXPECT_EQ(x->text(), "ok");
  EXPECT_THAT(tools.callLines("pfctl"),
              ElementsAre("-a com.apple/quorvantis -t direct -T add 203.0.113.1",
                          "-a com.apple/quorvantis -t direct -T add 203.0.113.2 203.0.113.3"));
  EXPECT_THAT(t->addresses(), ElementsAre("203.0.113.1", "203.0.113.2", "203.0.113.3"));
}

// A pfctl that fails or hangs: every dial that waited hears why, nothing is taken as added, and
// the next dial tries again.
TEST_F(PfDirectTableTest, AFailedOrHungAdditionIsAnErrorAndIsTriedAgain) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string answer;
  };
  FakeReply hangs;
  hangs.sleep = 30s;
  const Case cases[] = {
      {"fails", says("", "pfctl: Table does not exist.\n", 1),
       "pfctl -T add: exit status 1 (pfctl: Table does not exist.\n)"},
      {"hangs", hangs, "pfctl -T add: killed after 300ms: signal: killed ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.add("pfctl", c.reply);
    PfDirectTable::Options o;
    o.anchor = kAnchor;
    o.log = [](std::string_view) {};
    o.limit = 300ms;
    PfDirectTable t(o);
    {
      auto loads = t.lockLoads();
      t.setLoaded(true);
    }
    EXPECT_EQ(open(t, "93.184.216.34", 443), c.answer);
    EXPECT_THAT(t.addresses(), IsEmpty());
    tools.add("pfctl", says("", "1/1 addresses added.\n"));
    tools.clearCalls();
    EXPECT_EQ(open(t, "93.184.216.34", 443), "ok");
    EXPECT_EQ(tools.callLines("pfctl").size(), 1u);
  }
}

// At its bound the table deletes its oldest addresses before it adds new ones.
TEST_F(PfDirectTableTest, TheOldestAddressesMakeRoom) {
  auto t = make(/*maxAddresses=*/2);
  for (const char* a : {"203.0.113.1", "203.0.113.2", "203.0.113.3"})
    EXPECT_EQ(open(*t, a, 443), "ok");
  EXPECT_THAT(tools.callLines("pfctl"),
              ElementsAre("-a com.apple/quorvantis -t direct -T add 203.0.113.1",
                          "-a com.apple/quorvantis -t direct -T add 203.0.113.2",
                          "-a com.apple/quorvantis -t direct -T delete 203.0.113.1",
                          "-a com.apple/quorvantis -t direct -T add 203.0.113.3"));
  EXPECT_THAT(t->addresses(), ElementsAre("203.0.113.2", "203.0.113.3"));
}

// A rule change keeps the added addresses while "direct" only grows, and forgets them once it
// takes anything away from it.
TEST_F(PfDirectTableTest, ARuleChangeThatNarrowsDirectForgetsTheAddresses) {
  session::Bypass base;
  base.domains = {"ru", "example.org"};
  base.networks = {"10.0.0.0/8"};
  base.tunnelDomains = {"vk.ru"};
  base.tunnelNetworks = {"10.1.0.0/16"};
  struct Case {
    const char* name;
    std::function<void(session::Bypass&)> change;
    bool kept;
  };
  const Case cases[] = {
      {"the same rules", [](session::Bypass&) {}, true},
      {"a direct name more", [](session::Bypass& b) { b.domains.push_back("kz"); }, true},
      {"a direct network more", [](session::Bypass& b) { b.networks.push_back("172.16.0.0/12"); },
       true},
      {"a tunnel entry fewer", [](session::Bypass& b) { b.tunnelDomains.clear(); }, true},
      {"the same network written otherwise",
       [](session::Bypass& b) { b.networks = {"10.9.9.9/8"}; }, true},
      {"a direct name fewer", [](session::Bypass& b) { b.domains = {"ru"}; }, false},
      {"a direct network fewer", [](session::Bypass& b) { b.networks.clear(); }, false},
      {"a tunnel name more", [](session::Bypass& b) { b.tunnelDomains.push_back("ok.ru"); }, false},
      {"a tunnel network more",
       [](session::Bypass& b) { b.tunnelNetworks.push_back("10.2.0.0/16"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make();
    ASSERT_OK(t->setRules(base));
    EXPECT_EQ(open(*t, "93.184.216.34", 443), "ok");
    session::Bypass next = base;
    c.change(next);
    ASSERT_OK(t->setRules(next));
    EXPECT_EQ(t->addresses().size(), c.kept ? 1u : 0u);
  }
  auto t = make();
  session::Bypass bad = base;
  bad.networks.push_back("10.0.0.0/33");
  EXPECT_FALSE(t->setRules(bad).ok());
  EXPECT_EQ(t->entriesText(), "10.0.0.0/8\n!10.1.0.0/16\n!198.51.100.0/24\n");
}

// A change that narrows "direct" while an address is being added: the dial that asked still gets
// its answer, but the address is not kept for the next load, which the change is about to make.
TEST_F(PfDirectTableTest, AnAdditionUnderWayDuringANarrowingChangeIsNotKept) {
  const auto started = tools.bin().parent_path() / "started";
  const auto go = tools.bin().parent_path() / "go";
  FakeReply held = says("", "1/1 addresses added.\n");
  held.run =
      "touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done";
  tools.on("pfctl", {"-a", kAnchor, "-t", "direct", "-T", "add", "203.0.113.1"}, held);
  auto t = make();

  Answer a;
  t->Open(ip("203.0.113.1"), 443, a.done());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 10s));
  session::Bypass narrower;
  narrower.networks = {"10.0.0.0/8"};
  ASSERT_OK(t->setRules(narrower));
  std::ofstream(go.string()).put('\n');
  EXPECT_EQ(a.text(), "ok");
  EXPECT_THAT(t->addresses(), IsEmpty());
  EXPECT_EQ(t->entriesText(), "10.0.0.0/8\n");
  // Asked again under the new rules, it is added and kept as usual.
  EXPECT_EQ(open(*t, "203.0.113.2", 443), "ok");
  EXPECT_THAT(t->addresses(), ElementsAre("203.0.113.2"));
}

}  // namespace
}  // namespace tunnel
