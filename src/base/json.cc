#include "base/json.h"

#include "base/format.h"

namespace base {
namespace {

std::string escapeForPages(std::string s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // '<', '>' and '&' never occur in JSON outside strings, so replacing them everywhere is exact.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A byte in single quotes, escaped like %q when it is not printable ASCII.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  std::string q = quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool onlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::string dumpCompact(const Json& j) {
  return escapeForPages(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string dumpIndented(const Json& j, int indent) {
  return escapeForPages(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Result<Json> parseStrict(std::string_view text) {
  if (onlySpace(text)) return Error("EOF");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte is the 1-based position of the character that stopped the parser.
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    std::string msg = e.what();
    if (at >= text.size() || msg.find("unexpected end of input") != std::string::npos) {
      return Error("unexpected EOF");
    }
    return Error(cat("invalid character ", quoteChar(text[at]), " at offset ", at));
  } catch (const Json::out_of_range&) {
    return Error("json: number out of range");
  } catch (const Json::exception& e) {
    return Error(cat("json: ", e.what()));
  }
}

std::optional<Json> parseLenient(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

FieldReader::FieldReader(const Json& obj, Mode mode) : obj_(obj), mode_(mode) {
  if (!obj_.is_object() && !obj_.is_null() && mode_ == Mode::Strict) {
    err_ = Error(cat("json: cannot unmarshal ", jsonTypeName(obj_), " into an object"));
  }
}

const Json* FieldReader::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

void FieldReader::mismatch(std::string_view key, const Json& v, const std::string& type) {
  if (mode_ != Mode::Strict || err_) return;
  std::string what = jsonTypeName(v);
  if (v.is_number()) what = "number " + v.dump();
  err_ = Error(cat("json: cannot unmarshal ", what, " into field ", quote(key), " of type ", type));
}

}  // namespace base
