/*
 * Checks that saved resolver entries survive the trip to JSON text and back, and that the right
 * name servers are read out of them. The file cases go through the encoder first, so the lookup
 * reads the same format the journal keeps. The `resolvectl` cases use plain tool output and no
 * JSON.
 */
#include "tunnel/hostnet/saved_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_assertions.h"

namespace tunnel {
namespace {

TEST(SavedDNSTest, RoundTripKeepsBytesThatAreNotText) {
  // The length is given because the text holds a zero byte: 23 bytes through the line feed, then
  // 0xff, 0xfe, 0x00 and "tail" make 30. Without it the string would end after 25.
  const std::string bytes("nameserver 192.168.1.1\n\xff\xfe\x00tail", 30);
  const std::vector<SavedDNS> saved = {{true, "utun3", ""}, {false, "/etc/resolv.conf", bytes}};
  auto back = decodeSavedDNS(encodeSavedDNS(saved));
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE((*back)[0].viaResolved);
  EXPECT_EQ((*back)[0].target, "utun3");
  EXPECT_FALSE((*back)[1].viaResolved);
  EXPECT_EQ((*back)[1].target, "/etc/resolv.conf");
  EXPECT_EQ((*back)[1].bytes, bytes);
}

// The network's own resolvers: each resolver file's IPv4 name servers, once, in order; loopback
// stubs, IPv6 servers, comments and links of systemd-resolved give none.
TEST(SavedDNSTest, ResolversOfTheSavedFiles) {
  const std::string conf =
      "# generated\nsearch lan\nnameserver 192.168.1.1 # router\n  nameserver\t10.0.0.53\n"
      "nameserver 127.0.0.53\nnameserver fd00::1\nnameservers 1.2.3.4\nnameserver 192.168.1.1\n"
      ";nameserver 9.9.9.9\noptions edns0";
  const std::vector<SavedDNS> saved = {{true, "utun3", ""},
                                       {false, "/etc/resolv.conf", conf},
                                       {false, "/run/other.conf", "nameserver 172.16.0.1"}};
  EXPECT_EQ(resolversOfSavedDNS(encodeSavedDNS(saved)),
            (std::vector<std::string>{"192.168.1.1", "10.0.0.53", "172.16.0.1"}));
  EXPECT_TRUE(resolversOfSavedDNS("not json").empty());

  EXPECT_EQ(resolversOfResolvectl("Link 2 (wlp2s0): 192.168.1.1 fe80::1%2 127.0.0.1 "
                                  "1.1.1.1#cloudflare-dns.com 192.168.1.1\n"),
            (std::vector<std::string>{"192.168.1.1", "1.1.1.1"}));
  EXPECT_TRUE(resolversOfResolvectl("Link 2 (wlp2s0):\n").empty());
  EXPECT_TRUE(resolversOfResolvectl("Global: 9.9.9.9\n").empty());
}

// One damaged entry is skipped; the good one beside it is still restored.
TEST(SavedDNSTest, DamagedEntriesAreSkipped) {
  const std::string good = R"({"resolved":false,"target":"/etc/resolv.conf","bytes_hex":"0a"})";
  for (const char* bad : {
           R"({"resolved":false,"target":"/x","bytes_hex":"0"})",   // odd length
           R"({"resolved":false,"target":"/x","bytes_hex":"zz"})",  // not hex
           R"({"resolved":false,"target":"","bytes_hex":""})",      // no target
           R"({"resolved":"no","target":"/x","bytes_hex":""})",     // wrong type
           R"("just a string")",
       }) {
    // The damaged entry comes first, so the decoder must go on past it to reach the good one.
    auto back = decodeSavedDNS(std::string("[") + bad + "," + good + "]");
    ASSERT_OK(back) << bad;
    ASSERT_EQ(back->size(), 1u) << bad;
    EXPECT_EQ((*back)[0].bytes, "\n") << bad;
  }
}

TEST(SavedDNSTest, TextThatIsNotAListIsAnError) {
  // "{}" and "42" are valid JSON but not lists; "[1," is a list cut short.
  for (const char* text : {"", "{}", "not json", "[1,", "42"}) {
    EXPECT_FALSE(decodeSavedDNS(text).ok()) << text;
  }
  auto empty = decodeSavedDNS("[]");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tunnel
