// The namespace support itself: what it makes is gone when its owner goes, and only then; what it
// merely opened is left alone; devices land in the namespace they were made for. Needs root.
#include "netns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/run.h"
#include "status_assertions.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& name) { return fs::exists("/var/run/netns/" + name); }

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class NetnsSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }

  static Netns make(const std::string& prefix) {
    auto ns = Netns::make(prefix);
    EXPECT_OK(ns);
    return ns.ok() ? std::move(ns.value()) : Netns();
  }
};

TEST_F(NetnsSupport, OwnedNamespaceGoesWithItsLastOwnerOnly) {
  std::string name;
  fs::path etc;
  {
    Netns first = make("qvst");
    ASSERT_TRUE(first);
    name = first.name();
    etc = first.etcDir();
    ASSERT_OK(first.writeEtc("resolv.conf", "nameserver 10.0.0.1"));

    // A second namespace gets another name, and moving one over it removes that one.
    Netns other = make("qvst");
    ASSERT_TRUE(other);
    const std::string otherName = other.name();
    EXPECT_NE(otherName, name);

    Netns moved;
    moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(first.name().empty());
    first.remove();  // holds nothing: must not remove the moved namespace
    EXPECT_TRUE(exists(name));
    EXPECT_TRUE(fs::exists(etc / "resolv.conf"));

    other = std::move(moved);
    EXPECT_FALSE(exists(otherName));
    EXPECT_EQ(other.name(), name);
    EXPECT_TRUE(exists(name));
  }
  EXPECT_FALSE(exists(name));
  EXPECT_FALSE(fs::exists(etc));
}

TEST_F(NetnsSupport, OpenedNamespaceIsEnteredButNeverRemoved) {
  Netns owner = make("qvst");
  ASSERT_TRUE(owner);
  {
    auto opened = Netns::open(owner.name());
    ASSERT_OK(opened);
    ino_t inside = 0;
    ASSERT_OK(opened->run([&] { inside = inode("/proc/thread-self/ns/net"); }));
    EXPECT_EQ(inside, inode("/var/run/netns/" + owner.name()));
    EXPECT_NE(inside, inode("/proc/self/ns/net"));
  }
  EXPECT_TRUE(exists(owner.name()));
  EXPECT_FALSE(Netns::open(owner.name() + "-none").ok());

  // Holding no namespace, run refuses rather than running fn where the caller is.
  bool ran = false;
  EXPECT_FALSE(Netns().run([&] { ran = true; }).ok());
  EXPECT_FALSE(ran);
}

// The TUN device and its routes, and each end of a veth pair, exist in their own namespace only.
TEST_F(NetnsSupport, DevicesLandInTheirNamespaces) {
  Netns a = make("qvst");
  Netns b = make("qvst");
  ASSERT_TRUE(a && b);

  auto tun = makeTun(a, "qvsttun0");
  ASSERT_OK(tun);
  auto routed = routeToTun(a, "qvsttun0", {1400, "10.61.0.1/32", "10.62.0.0/16", "", ""});
  ASSERT_OK(routed);
  auto route = base::run("ip", {"-n", a.name(), "-o", "route", "get", "10.62.3.4"});
  ASSERT_FALSE(route.err) << route.output;
  EXPECT_NE(route.output.find("dev qvsttun0"), std::string::npos) << route.output;
  EXPECT_NE(route.output.find("src 10.61.0.1"), std::string::npos) << route.output;
  EXPECT_FALSE(testsupport::ip({"link", "show", "qvsttun0"}).ok()) << "made outside the namespace";

  ASSERT_OK(vethPair(a, "qvstva", b, "qvstvb"));
  EXPECT_OK(a.ip({"link", "show", "qvstva"}));
  EXPECT_OK(b.ip({"link", "show", "qvstvb"}));
  EXPECT_FALSE(a.ip({"link", "show", "qvstvb"}).ok());
  EXPECT_FALSE(testsupport::ip({"link", "show", "qvstva"}).ok());

  // A name the kernel refuses fails as a value, and leaves nothing open.
  EXPECT_FALSE(makeTun(a, "bad name/").ok());
}

}  // namespace
}  // namespace testsupport
