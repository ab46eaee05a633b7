#include "app/update_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/update_signature.h"
#include "app/update_version.h"
#include "base/format.h"
#include "status_assertions.h"
#include "test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A temporary folder removed with the object.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qv-archive-test-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using testsupport::readFile;

using testsupport::writeFile;

// Builds tar streams member by member, in the ustar layout.
class Tar {
 public:
  Tar& add(const std::string& name, char type, const std::string& data = "",
           const std::string& link = "", int mode = 0644) {
    std::string h(512, '\0');
    h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    std::snprintf(&h[100], 8, "%07o", mode);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(data.size()));
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    h.replace(157, link.size(), link);
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    if (corruptNext_) {
      h[0] ^= 1;
      corruptNext_ = false;
    }
    out_ += h + data + std::string((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  Tar& file(const std::string& name, const std::string& data, int mode = 0644) {
    return add(name, '0', data, "", mode);
  }
  Tar& dir(const std::string& name) { return add(name, '5', "", "", 0755); }
  Tar& symlink(const std::string& name, const std::string& target) {
    return add(name, '2', "", target, 0777);
  }
  // A pax extended header whose path applies to the next member.
  Tar& paxPath(const std::string& path) {
    std::string rec = " path=" + path + "\n";
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return add("PaxHeader", 'x', std::to_string(len) + rec);
  }
  Tar& corruptNextHeader() {
    corruptNext_ = true;
    return *this;
  }
  std::string finish() const { return out_ + std::string(1024, '\0'); }

 private:
  std::string out_;
  bool corruptNext_ = false;
};

void writeGzip(const fs::path& p, const std::string& data) {
  gzFile gz = gzopen(p.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())),
            static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// The bytes of every regular file below `dir`.
uint64_t bytesBelow(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// A member header alone, for a member whose data is streamed after it.
std::string headerOf(const std::string& name, uint64_t size) {
  std::string one = Tar().file(name, "").finish().substr(0, 512);
  char field[12];
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  one.replace(124, 11, field, 11);
  one.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : one) sum += c;
  std::snprintf(&one[148], 8, "%06o", sum);
  one[155] = ' ';
  return one;
}

// A small archive can unpack to a great deal: what one writes is capped, from the headers, before
// the member that would pass the cap is written; so is the number of members.
TEST(UpdateArchiveTest, WhatAnArchiveWritesIsCapped) {
  TempDir t;
  const fs::path big = t.path / "big.tar.gz";
  {
    // A file of 1 GiB of zeros: about 1 MB compressed.
    gzFile gz = gzopen(big.c_str(), "wb9");
    ASSERT_NE(gz, nullptr);
    std::string head = Tar().dir("Quorvantis/").file("Quorvantis/VERSION", "2\n").finish();
    head.resize(head.size() - 1024);  // no end blocks yet
    head += headerOf("Quorvantis/zeros", uint64_t{1} << 30);
    ASSERT_EQ(gzwrite(gz, head.data(), static_cast<unsigned>(head.size())),
              static_cast<int>(head.size()));
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      ASSERT_EQ(gzwrite(gz, chunk.data(), static_cast<unsigned>(chunk.size())),
                static_cast<int>(chunk.size()));
    }
    std::string end(1024, '\0');
    gzwrite(gz, end.data(), static_cast<unsigned>(end.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
  }
  EXPECT_LT(fs::file_size(big), 2u << 20);
  const UnpackLimits defaults;
  auto st = unpackUpdateArchive(big.string(), "Quorvantis", (t.path / "big").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), base::cat("archive unpacks to more than ", defaults.bytes, " bytes"));
  EXPECT_LE(bytesBelow(t.path / "big"), defaults.bytes);

  // Files each below the cap that add up to more: the one that would pass it is not written.
  UnpackLimits small{.bytes = 8 << 20, .members = 100};
  Tar many;
  many.dir("Quorvantis/");
  for (int i = 0; i < 5; ++i) many.file(base::cat("Quorvantis/part", i), std::string(3 << 20, 'x'));
  writeGzip(t.path / "many.tar.gz", many.finish());
  st = unpackUpdateArchive((t.path / "many.tar.gz").string(), "Quorvantis",
                           (t.path / "many").string(), small);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "archive unpacks to more than 8388608 bytes");
  EXPECT_EQ(bytesBelow(t.path / "many"), uint64_t{6} << 20);

  // Members: empty folders cost no bytes but are counted.
  Tar folders;
  folders.dir("Quorvantis/");
  for (int i = 0; i < 20; ++i) folders.dir(base::cat("Quorvantis/d", i));
  writeGzip(t.path / "folders.tar.gz", folders.finish());
  st = unpackUpdateArchive((t.path / "folders.tar.gz").string(), "Quorvantis",
                           (t.path / "folders").string(), UnpackLimits{.bytes = 1 << 20, .members = 10});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "archive has more than 10 members");
}

// With a version check VERSION must come first, and nothing is written, not even the destination
// folder, before it has passed.
TEST(UpdateArchiveTest, VersionComesFirstAndIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    Tar tar;
    std::string seen;   // what the check got
    std::string error;  // empty: unpacked
  };
  Case cases[] = {
      {"newer, first", Tar().dir("Quorvantis/").file("Quorvantis/VERSION", " 2\n").file("Quorvantis/quorvantis", "x"), "2", ""},
      {"without the folder's own member", Tar().file("Quorvantis/VERSION", "2").file("Quorvantis/q", "x"), "2", ""},
      {"older", Tar().dir("Quorvantis/").file("Quorvantis/VERSION", "0.9\n").file("Quorvantis/quorvantis", "x"), "0.9",
       "обновление не новее установленной версии: 0.9 (установлена 1)"},
      {"after another file", Tar().dir("Quorvantis/").file("Quorvantis/quorvantis", "x").file("Quorvantis/VERSION", "2\n"), "",
       "в обновлении не указана версия"},
      {"in a subfolder", Tar().dir("Quorvantis/").dir("Quorvantis/a").file("Quorvantis/a/VERSION", "2\n"), "",
       "в обновлении не указана версия"},
      {"a link named VERSION", Tar().dir("Quorvantis/").symlink("Quorvantis/VERSION", "x"), "",
       "в обновлении не указана версия"},
      {"no members", Tar().dir("Quorvantis/"), "", "в обновлении не указана версия"},
      {"twice", Tar().dir("Quorvantis/").file("Quorvantis/VERSION", "2\n").file("Quorvantis/VERSION", "0.1\n"), "2",
       "VERSION appears twice in the archive"},
      {"too large", Tar().dir("Quorvantis/").file("Quorvantis/VERSION", std::string(300, '2')),
       "<not called>", "VERSION of 300 bytes is too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeGzip(t.path / "a.tar.gz", c.tar.finish());
    std::string seen = "<not called>";
    auto st = unpackUpdateArchive((t.path / "a.tar.gz").string(), "Quorvantis",
                                  (t.path / "out").string(), {}, [&](const std::string& v) {
                                    seen = v;
                                    return requireNewer(v, "1");
                                  });
    EXPECT_EQ(seen, c.seen);
    if (c.error.empty()) {
      ASSERT_OK(st);
      EXPECT_TRUE(fs::exists(t.path / "out/VERSION"));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      if (c.error != "VERSION appears twice in the archive") {
        EXPECT_FALSE(fs::exists(t.path / "out")) << "nothing is written before the check";
      }
    }
  }
}

TEST(UpdateArchiveTest, UnpacksTheTopFolderWithModesLinksAndLongNames) {
  TempDir t;
  std::string longName = "Quorvantis/share/" + std::string(120, 'n') + ".txt";
  std::string tar = Tar()
                        .dir("./Quorvantis/")
                        .file("./Quorvantis/quorvantis", "#!/bin/sh\n", 04755)
                        .file("Quorvantis/install-kind", "archive\n", 0666)
                        .dir("Quorvantis/lib")
                        .file("Quorvantis/lib/libx.so.1", "lib")
                        .symlink("Quorvantis/lib/libx.so", "libx.so.1")
                        .symlink("Quorvantis/share-link", "lib/../lib")
                        .paxPath(longName)
                        .file("ignored-name", "long")
                        .finish();
  writeGzip(t.path / "a.tar.gz", tar);
  auto dest = t.path / "out";
  auto st = unpackUpdateArchive((t.path / "a.tar.gz").string(), "Quorvantis", dest.string());
  ASSERT_OK(st);

  EXPECT_EQ(readFile(dest / "quorvantis"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dest / "quorvantis").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest / "install-kind").permissions(), fs::perms(0644));
  EXPECT_EQ(readFile(dest / "lib/libx.so"), "lib");
  EXPECT_EQ(fs::read_symlink(dest / "lib/libx.so"), "libx.so.1");
  EXPECT_TRUE(fs::is_directory(dest / "share-link"));
  EXPECT_EQ(readFile(dest / longName.substr(strlen("Quorvantis/"))), "long");
  EXPECT_FALSE(fs::exists(dest / "ignored-name"));
}

// Archives made by the system's tar, in its default and pax formats, with a name too long for
// the plain header.
TEST(UpdateArchiveTest, UnpacksArchivesMadeByTar) {
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    TempDir t;
    auto deep = t.path / "Quorvantis" / std::string(80, 'd') / std::string(80, 'e');
    fs::create_directories(deep);
    writeFile(deep / "data.bin", std::string(70000, 'x'));
    writeFile(t.path / "Quorvantis" / "quorvantis", "exe");
    fs::permissions(t.path / "Quorvantis" / "quorvantis", fs::perms(0700));
    fs::create_symlink("quorvantis", t.path / "Quorvantis" / "run");
    std::string cmd = base::cat("tar -C '", t.path.string(), "' --format=", format, " -czf '",
                                (t.path / "a.tgz").string(), "' Quorvantis");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto dest = t.path / "out";
    auto st = unpackUpdateArchive((t.path / "a.tgz").string(), "Quorvantis", dest.string());
    ASSERT_OK(st);
    EXPECT_EQ(readFile(dest / std::string(80, 'd') / std::string(80, 'e') / "data.bin").size(),
              70000u);
    EXPECT_EQ(fs::status(dest / "quorvantis").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(dest / "run"), "quorvantis");
  }
}

TEST(UpdateArchiveTest, RefusesMembersThatWouldLandOutsideTheFolder) {
  struct Case {
    const char* name;
    std::string tar;
    const char* error;
  };
  const Case cases[] = {
      {"absolute path", Tar().dir("Quorvantis").file("/tmp/qv-evil", "x").finish(),
       "absolute path \"/tmp/qv-evil\""},
      {"dot-dot component", Tar().file("Quorvantis/../evil", "x").finish(),
       "path with ..: \"Quorvantis/../evil\""},
      {"dot-dot in a pax path", Tar().paxPath("Quorvantis/a/../../evil").file("x", "x").finish(),
       "path with ..: \"Quorvantis/a/../../evil\""},
      {"another top folder", Tar().file("Other/quorvantis", "x").finish(),
       "member outside Quorvantis/: \"Other/quorvantis\""},
      {"a file in place of the top folder", Tar().file("Quorvantis", "x").finish(),
       "member \"Quorvantis\" is not a folder"},
      {"absolute link", Tar().symlink("Quorvantis/l", "/etc/passwd").finish(),
       "link \"Quorvantis/l\" points outside the folder"},
      {"link climbing out", Tar().symlink("Quorvantis/a/l", "../../x").finish(),
       "link \"Quorvantis/a/l\" points outside the folder"},
      {"link climbing out through another link",
       Tar().symlink("Quorvantis/q", ".").symlink("Quorvantis/p", "q/../outside").finish(),
       "link \"Quorvantis/p\" points outside the folder"},
      {"member written through a link",
       Tar()
           .dir("Quorvantis/sub")
           .symlink("Quorvantis/l", "sub")
           .file("Quorvantis/l/f", "x")
           .finish(),
       "member \"Quorvantis/l/f\" passes through a non-folder"},
      {"file over a link", Tar().symlink("Quorvantis/l", "x").file("Quorvantis/l", "x").finish(),
       "member \"Quorvantis/l\" replaces a non-file"},
      {"hard link", Tar().add("Quorvantis/h", '1', "", "Quorvantis/x").finish(),
       "hard link \"Quorvantis/h\" is not allowed"},
      {"device", Tar().add("Quorvantis/dev", '3').finish(),
       "member \"Quorvantis/dev\" of type \"3\" is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeGzip(t.path / "a.tar.gz", c.tar);
    auto dest = t.path / "out";
    auto st = unpackUpdateArchive((t.path / "a.tar.gz").string(), "Quorvantis", dest.string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    // Nothing is written beside the destination.
    for (const auto& e : fs::directory_iterator(t.path)) {
      EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("a.tar.gz", "out"));
    }
  }
}

TEST(UpdateArchiveTest, RefusesDamagedArchives) {
  std::string good = Tar().dir("Quorvantis").file("Quorvantis/quorvantis", "0123456789").finish();
  struct Case {
    const char* name;
    std::string bytes;
    bool gzip;
    const char* error;
  };
  const Case cases[] = {
      {"a plain tar file", good, false, "not a gzip file"},
      {"cut inside a file", good.substr(0, 1024 + 5), true, "unexpected end of archive"},
      {"cut inside a header", good.substr(0, 700), true, "unexpected end of archive"},
      {"bad checksum",
       Tar().dir("Quorvantis").corruptNextHeader().file("Quorvantis/x", "1").finish(), true,
       "bad header checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    if (c.gzip) {
      writeGzip(t.path / "a.tar.gz", c.bytes);
    } else {
      writeFile(t.path / "a.tar.gz", c.bytes);
    }
    auto st = unpackUpdateArchive((t.path / "a.tar.gz").string(), "Quorvantis",
                                  (t.path / "out").string());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  TempDir t;
  auto st = unpackUpdateArchive((t.path / "missing.tar.gz").string(), "Quorvantis",
                                (t.path / "out").string());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("cannot read"));
}

TEST(UpdateSignatureTest, AcceptsOnlyTheKeysOwnSignatureOfTheExactFile) {
  TempDir t;
  auto key = generateUpdateKey((t.path / "key.pem").string());
  ASSERT_OK(key);
  EXPECT_EQ(fs::status(t.path / "key.pem").permissions(), fs::perms(0600));
  auto again = publicKeyOf((t.path / "key.pem").string());
  ASSERT_OK(again);
  EXPECT_EQ(*again, *key);
  auto other = generateUpdateKey((t.path / "other.pem").string());
  ASSERT_OK(other);

  writeFile(t.path / "a.tar.gz", std::string(100000, 'a'));
  auto sig = signUpdate((t.path / "a.tar.gz").string(), (t.path / "key.pem").string());
  ASSERT_OK(sig);
  ASSERT_EQ(sig->size(), 64u);
  writeFile(t.path / "good.sig", *sig);
  auto tampered = *sig;
  tampered[10] ^= 0x40;
  writeFile(t.path / "tampered.sig", tampered);
  writeFile(t.path / "short.sig", sig->substr(0, 63));

  auto verify = [&](const char* sigFile, const UpdateKey& k) {
    auto st = verifyUpdateSignature((t.path / "a.tar.gz").string(), (t.path / sigFile).string(), k);
    return st.ok() ? std::string("ok") : st.error().message();
  };
  EXPECT_EQ(verify("good.sig", *key), "ok");
  EXPECT_EQ(verify("good.sig", *other), "signature does not match");
  EXPECT_EQ(verify("tampered.sig", *key), "signature does not match");
  EXPECT_EQ(verify("short.sig", *key), "signature is 63 bytes, want 64");
  EXPECT_THAT(verify("missing.sig", *key), HasSubstr("cannot read"));

  writeFile(t.path / "a.tar.gz", std::string(99999, 'a') + "b");
  EXPECT_EQ(verify("good.sig", *key), "signature does not match");
}

TEST(UpdateSignatureTest, KeysAreSixtyFourHexDigits) {
  UpdateKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  auto parsed = parseUpdateKey(updateKeyHex(k));
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, k);
  EXPECT_FALSE(parseUpdateKey(updateKeyHex(k).substr(2)).ok());
  EXPECT_FALSE(parseUpdateKey(std::string(64, 'g')).ok());
  EXPECT_OK(builtinUpdateKey());
}

TEST(UpdateVersion, OrdersReleasesAndDevelopmentBuilds) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.23", "0.23", 0},      {"0.24", "0.23", 1},    {"0.9", "0.23", -1},
      {"1", "0.23", 1},         {"1.2", "1.2.0", 0},    {"1.2.1", "1.2", 1},
      {"0.23~dev", "0.23", -1}, {"0.23", "0.23~dev", 1}, {"0.24~dev", "0.23", 1},
      {"0.23~dev", "0.23~rc1", 0},
  };
  for (const auto& c : cases) {
    auto got = compareVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b;
    EXPECT_EQ(*got > 0 ? 1 : *got < 0 ? -1 : 0, c.want) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1.", ".1", "1..2", "v1", "1.2-beta", "1~", "1~DEV", "1234567890"}) {
    auto got = compareVersions(bad, "1");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "bad version " + base::quote(bad));
  }
}

}  // namespace
}  // namespace app
