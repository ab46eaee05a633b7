#include "app/update_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/format.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using base::cat;
using base::Error;

constexpr size_t kBlock = 512;
// Long names and extended headers bigger than this are not ours.
constexpr uint64_t kMaxMetaSize = 1 << 20;

class GzReader {
 public:
  explicit GzReader(const std::string& path) : gz_(gzopen(path.c_str(), "rb")) {}
  ~GzReader() {
    if (gz_) gzclose(gz_);
  }
  GzReader(const GzReader&) = delete;
  GzReader& operator=(const GzReader&) = delete;

  bool opened() const { return gz_ != nullptr; }
  bool compressed() { return gzdirect(gz_) == 0; }

  // Reads up to n bytes; fewer only at the end of the data.
  base::Result<size_t> read(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      unsigned chunk = static_cast<unsigned>(std::min<size_t>(n - got, 1 << 20));
      int r = gzread(gz_, buf + got, chunk);
      if (r < 0) {
        int code = 0;
        const char* msg = gzerror(gz_, &code);
        return Error(cat("gzip: ", msg ? msg : "read error"));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  base::Status readExactly(char* buf, size_t n) {
    auto got = read(buf, n);
    if (!got) return got.error();
    if (*got != n) return Error("unexpected end of archive");
    return base::ok();
  }

  // Reads `size` bytes plus the padding to the next block, handing the bytes to `sink`.
  template <class Sink>
  base::Status copy(uint64_t size, Sink&& sink) {
    std::vector<char> buf(64 * 1024);
    uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    uint64_t left = padded;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (auto st = readExactly(buf.data(), n); !st) return st;
      uint64_t done = padded - left;
      if (done < size) {
        size_t useful = static_cast<size_t>(std::min<uint64_t>(n, size - done));
        if (auto st = sink(buf.data(), useful); !st) return st;
      }
      left -= n;
    }
    return base::ok();
  }

 private:
  gzFile gz_;
};

std::string field(const char* p, size_t n) {
  size_t len = strnlen(p, n);
  return std::string(p, len);
}

// A numeric header field: octal text, or base-256 when the first byte has its high bit set.
std::optional<uint64_t> number(const char* p, size_t n) {
  auto first = static_cast<unsigned char>(p[0]);
  if (first & 0x80) {
    if (first != 0x80) return std::nullopt;  // negative or too large
    uint64_t v = 0;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

bool checksumOK(const char* h) {
  auto want = number(h + 148, 8);
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *want;
}

// The components of a member path, with empty and "." components dropped.
base::Result<std::vector<std::string>> components(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Error(cat("absolute path ", base::quote(path)));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") return Error(cat("path with ..: ", base::quote(path)));
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = slash + 1;
  }
  return out;
}

// "key=value" records of a pax extended header: "LEN key=value\n" each.
base::Status parsePax(const std::string& data, std::optional<std::string>& path,
                      std::optional<std::string>& linkPath, std::optional<uint64_t>& size) {
  size_t i = 0;
  while (i < data.size()) {
    size_t sp = data.find(' ', i);
    if (sp == std::string::npos) return Error("bad extended header");
    uint64_t len = 0;
    for (size_t k = i; k < sp; ++k) {
      if (data[k] < '0' || data[k] > '9' || len > kMaxMetaSize) {
        return Error("bad extended header");
      }
      len = len * 10 + static_cast<uint64_t>(data[k] - '0');
    }
    if (len == 0 || i + len > data.size() || data[i + len - 1] != '\n') {
      return Error("bad extended header");
    }
    std::string rec = data.substr(sp + 1, i + len - 1 - (sp + 1));
    size_t eq = rec.find('=');
    if (eq == std::string::npos) return Error("bad extended header");
    std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      path = value;
    } else if (key == "linkpath") {
      linkPath = value;
    } else if (key == "size") {
      uint64_t v = 0;  // decimal here, unlike the header fields
      for (char c : value) {
        if (c < '0' || c > '9' || v >> 58) return Error("bad extended header size");
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value.empty()) return Error("bad extended header size");
      size = v;
    }
    i += len;
  }
  return base::ok();
}

// The largest VERSION file: a version is a short word.
constexpr uint64_t kMaxVersionSize = 256;

// The first word of a text, as a stream would read it.
std::string firstWord(const std::string& text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0;
  while (b < text.size() && isSpace(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && !isSpace(text[e])) ++e;
  return text.substr(b, e - b);
}

class Unpacker {
 public:
  Unpacker(const std::string& top, fs::path dest, const UnpackLimits& limits,
           VersionCheck checkVersion)
      : top_(top), dest_(std::move(dest)), limits_(limits), checkVersion_(std::move(checkVersion)) {}

  base::Status run(GzReader& in) {
    if (!checkVersion_) {
      if (auto st = makeDest(); !st) return st;
    }
    std::array<char, kBlock> h{};
    std::optional<std::string> longName, longLink, paxPath, paxLink;
    std::optional<uint64_t> paxSize;
    bool first = true;
    for (;;) {
      auto got = in.read(h.data(), h.size());
      if (!got) return got.error();
      if (first && !in.compressed()) return Error("not a gzip file");
      first = false;
      if (*got == 0) break;  // the end of the data without end blocks
      if (*got != h.size()) return Error("unexpected end of archive");
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) break;
      if (!checksumOK(h.data())) return Error("bad header checksum");

      auto size = number(h.data() + 124, 12);
      if (!size) return Error("bad member size");
      char type = h[156];
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (*size > kMaxMetaSize) return Error("extended header too large");
        std::string data;
        auto st = in.copy(*size, [&data](const char* p, size_t n) {
          data.append(p, n);
          return base::ok();
        });
        if (!st) return st;
        if (type == 'x') {
          if (auto pst = parsePax(data, paxPath, paxLink, paxSize); !pst) return pst;
        } else if (type == 'L') {
          longName = field(data.data(), data.size());
        } else if (type == 'K') {
          longLink = field(data.data(), data.size());
        }
        continue;  // a global header ('g') changes nothing we use
      }

      std::string name = field(h.data(), 100);
      // The ustar prefix field; the old GNU format uses those bytes for other things.
      if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
        std::string prefix = field(h.data() + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      std::string link = field(h.data() + 157, 100);
      if (longName) name = *longName;
      if (paxPath) name = *paxPath;
      if (longLink) link = *longLink;
      if (paxLink) link = *paxLink;
      if (paxSize) size = *paxSize;
      longName.reset();
      longLink.reset();
      paxPath.reset();
      paxLink.reset();
      paxSize.reset();
      auto mode = number(h.data() + 100, 8).value_or(0644);

      if (auto st = member(in, type, name, link, *size, mode); !st) return st;
    }
    if (!destMade_) {
      // Nothing but the top-level folder, or not even that: no version either.
      if (auto st = checkVersion_(""); !st) return st;
      if (auto st = makeDest(); !st) return st;
    }
    return checkLinks();
  }

 private:
  base::Status makeDest() {
    std::error_code ec;
    if (!fs::create_directory(dest_, ec) || ec) {
      return Error(cat("mkdir ", dest_.string(), ": ", ec ? ec.message() : "already exists"));
    }
    fs::permissions(dest_, fs::perms(0755), ec);
    destMade_ = true;
    return base::ok();
  }

  // The first member after the top-level folder, with a version check: VERSION is read and
  // checked before the destination exists; any other member is checked as no version.
  base::Status versionFirst(GzReader& in, char type, const std::vector<std::string>& parts,
                            uint64_t size) {
    bool isVersion = parts.size() == 1 && parts[0] == "VERSION" &&
                     (type == '0' || type == '\0' || type == '7');
    if (!isVersion) {
      if (auto st = checkVersion_(""); !st) return st;
      return makeDest();
    }
    if (size > kMaxVersionSize) return Error(cat("VERSION of ", size, " bytes is too large"));
    std::string text;
    auto st = in.copy(size, [&text](const char* p, size_t n) {
      text.append(p, n);
      return base::ok();
    });
    if (!st) return st;
    if (auto ok = checkVersion_(firstWord(text)); !ok) return ok;
    if (auto made = makeDest(); !made) return made;
    std::ofstream out(dest_ / "VERSION", std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Error(cat("write ", (dest_ / "VERSION").string(), ": failed"));
    std::error_code ec;
    fs::permissions(dest_ / "VERSION", fs::perms(0644), ec);
    versionWritten_ = true;
    return base::ok();
  }

  base::Status member(GzReader& in, char type, const std::string& name, const std::string& link,
                      uint64_t size, uint64_t mode) {
    auto parts = components(name);
    if (!parts) return parts.error();
    if (parts->empty() || (*parts)[0] != top_) {
      return Error(cat("member outside ", top_, "/: ", base::quote(name)));
    }
    parts->erase(parts->begin());
    bool isRoot = parts->empty();
    if (isRoot && type != '5') return Error(cat("member ", base::quote(name), " is not a folder"));
    if (++members_ > limits_.members) {
      return Error(cat("archive has more than ", limits_.members, " members"));
    }
    bool isFile = type == '0' || type == '\0' || type == '7';
    if (isFile) {
      if (size > limits_.bytes - std::min(bytes_, limits_.bytes)) {
        return Error(cat("archive unpacks to more than ", limits_.bytes, " bytes"));
      }
      bytes_ += size;
    }
    if (!destMade_) {
      if (isRoot) return in.copy(size, [](const char*, size_t) { return base::ok(); });
      auto st = versionFirst(in, type, *parts, size);
      if (!st || versionWritten_) return st;
    } else if (versionWritten_ && parts->size() == 1 && (*parts)[0] == "VERSION") {
      return Error("VERSION appears twice in the archive");
    }

    fs::path target = dest_;
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
      target /= (*parts)[i];
      if (auto st = ensureFolder(target, name); !st) return st;
    }
    if (!isRoot) target /= parts->back();

    switch (type) {
      case '0':
      case '\0':
      case '7':
        return regular(in, target, name, size, mode);
      case '5':
        if (auto st = ensureFolder(target, name); !st) return st;
        return in.copy(size, [](const char*, size_t) { return base::ok(); });
      case '2':
        return symlink(in, target, *parts, name, link, size);
      case '1':
        return Error(cat("hard link ", base::quote(name), " is not allowed"));
      default:
        return Error(cat("member ", base::quote(name), " of type ",
                         base::quote(std::string(1, type)), " is not allowed"));
    }
  }

  // Makes the folder unless it is one already; anything else there (a link above all) refuses.
  base::Status ensureFolder(const fs::path& p, const std::string& name) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) return base::ok();
    if (fs::exists(st)) {
      return Error(cat("member ", base::quote(name), " passes through a non-folder"));
    }
    if (!fs::create_directory(p, ec) || ec) {
      return Error(cat("mkdir ", p.string(), ": ", ec ? ec.message() : "failed"));
    }
    fs::permissions(p, fs::perms(0755), ec);
    return base::ok();
  }

  base::Status regular(GzReader& in, const fs::path& target, const std::string& name, uint64_t size,
                       uint64_t mode) {
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) {
      return Error(cat("member ", base::quote(name), " replaces a non-file"));
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return Error(cat("create ", target.string(), ": cannot write"));
    auto copied = in.copy(size, [&out, &target](const char* p, size_t n) -> base::Status {
      out.write(p, static_cast<std::streamsize>(n));
      if (!out) return Error(cat("write ", target.string(), ": failed"));
      return base::ok();
    });
    out.close();
    if (!copied) return copied;
    if (!out) return Error(cat("write ", target.string(), ": failed"));
    fs::permissions(target, fs::perms((mode & 0111) ? 0755 : 0644), ec);
    if (ec) return Error(cat("chmod ", target.string(), ": ", ec.message()));
    return base::ok();
  }

  base::Status symlink(GzReader& in, const fs::path& target, const std::vector<std::string>& parts,
                       const std::string& name, const std::string& link, uint64_t size) {
    if (link.empty() || link[0] == '/') {
      return Error(cat("link ", base::quote(name), " points outside the folder"));
    }
    // Walked by name from the link's own folder, the target must never climb above the top.
    size_t depth = parts.size() - 1;
    size_t start = 0;
    while (start <= link.size()) {
      size_t slash = link.find('/', start);
      if (slash == std::string::npos) slash = link.size();
      std::string part = link.substr(start, slash - start);
      if (part == "..") {
        if (depth == 0) return Error(cat("link ", base::quote(name), " points outside the folder"));
        --depth;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      start = slash + 1;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      return Error(cat("member ", base::quote(name), " replaces an existing member"));
    }
    fs::create_symlink(link, target, ec);
    if (ec) return Error(cat("symlink ", target.string(), ": ", ec.message()));
    links_.push_back({parts, name});
    return in.copy(size, [](const char*, size_t) { return base::ok(); });
  }

  // Links through other links can still climb out although each looks inside by name (q -> ".",
  // p -> "q/../x"), so every link is followed again in the finished tree, as the system would.
  base::Status checkLinks() {
    for (const auto& [parts, name] : links_) {
      std::vector<std::string> at(parts.begin(), parts.end() - 1);
      std::error_code ec;
      std::string target = fs::read_symlink(pathOf(parts), ec).string();
      if (ec || !staysInside(at, target)) {
        return Error(cat("link ", base::quote(name), " points outside the folder"));
      }
    }
    return base::ok();
  }

  fs::path pathOf(const std::vector<std::string>& parts) const {
    fs::path p = dest_;
    for (const auto& c : parts) p /= c;
    return p;
  }

  // Walks `target` from the folder `at` (components below the destination), expanding the links
  // it meets; false when the walk climbs above the destination or loops.
  bool staysInside(std::vector<std::string> at, const std::string& target) const {
    std::vector<std::string> todo;  // components still to walk, the next one last
    auto push = [&todo](const std::string& t) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (start <= t.size()) {
        size_t slash = t.find('/', start);
        if (slash == std::string::npos) slash = t.size();
        parts.push_back(t.substr(start, slash - start));
        start = slash + 1;
      }
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    if (target.empty() || target[0] == '/') return false;
    push(target);
    int expansions = 40;
    while (!todo.empty()) {
      std::string c = todo.back();
      todo.pop_back();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.push_back(c);
      fs::path here = pathOf(at);
      std::error_code ec;
      if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
      if (--expansions < 0) return false;
      std::string next = fs::read_symlink(here, ec).string();
      if (ec || next.empty() || next[0] == '/') return false;
      at.pop_back();
      push(next);
    }
    return true;
  }

  std::string top_;
  fs::path dest_;
  const UnpackLimits limits_;
  const VersionCheck checkVersion_;
  bool destMade_ = false;
  bool versionWritten_ = false;
  uint64_t bytes_ = 0;  // declared sizes of the files so far
  size_t members_ = 0;
  std::vector<std::pair<std::vector<std::string>, std::string>> links_;  // components, name
};

}  // namespace

base::Status unpackUpdateArchive(const std::string& archive, const std::string& topFolder,
                                 const std::string& dest, const UnpackLimits& limits,
                                 VersionCheck checkVersion) {
  GzReader in(archive);
  if (!in.opened()) return Error(cat("open ", archive, ": cannot read"));
  Unpacker u(topFolder, dest, limits, std::move(checkVersion));
  return u.run(in);
}

}  // namespace app
