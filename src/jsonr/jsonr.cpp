/*
 * Decodes JSON text into variables the caller owns, under strict rules, and pulls a member's raw
 * text out of an object without re-encoding it. ParseOne and ParseFirst turn text into a
 * boost::json::value, with nesting capped by parseOptions. Fields stores, for each declared key, a
 * closure that checks the value's kind and writes through a pointer the caller supplied; Decode
 * walks the object's members and hands each one to its closure. RawMember works on the text alone,
 * using a small scanner (skipSpace, skipString, skipValue, keyEquals), and relies on the text
 * having been validated earlier. TypeWord and typeError build the error messages that all setters
 * share.
 */
#include "jsonr/jsonr.h"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <limits>

namespace jsonr {
namespace {

// Depth limit shared by ParseFirst and ParseOne; a document nested more than 256 arrays or objects
// deep is refused with a parser error.
boost::json::parse_options parseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 256;
  return opts;
}

// Builds the message shared by all setters, for example: json: cannot unmarshal string into field
// port of type int32.
std::string typeError(std::string_view key, const boost::json::value& v, std::string_view want) {
  return "json: cannot unmarshal " + std::string(TypeWord(v)) + " into field " + std::string(key) +
         " of type " + std::string(want);
}

// Range-checks a parsed integer against T before storing it; dst is written only on success, so on
// any error the caller's value is unchanged. Boost.JSON stores integers that fit int64 as int64,
// larger non-negative ones as uint64, and numbers with a fraction or exponent as double, hence the
// three branches.
template <class T>
std::string setInteger(std::string_view key, const boost::json::value& v, T* dst,
                       std::string_view typeName) {
  if (v.is_int64()) {
    const int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      // Example for T = int32_t: 3000000000 arrives as int64 and exceeds 2147483647, so the
      // overflow message is returned.
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
        return "json: number " + std::to_string(n) + " overflows field " + std::string(key);
      }
    } else {
      // A negative number never fits an unsigned field; the cast to uint64_t happens only after n
      // is known to be non-negative.
      if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) {
        return "json: number " + std::to_string(n) + " overflows field " + std::string(key);
      }
    }
    *dst = static_cast<T>(n);
    return {};
  }
  if (v.is_uint64()) {
    const uint64_t n = v.get_uint64();
    // This branch is reached only for values above INT64_MAX, so it overflows for every T except
    // uint64_t.
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return "json: number " + std::to_string(n) + " overflows field " + std::string(key);
    }
    *dst = static_cast<T>(n);
    return {};
  }
  // A value written as 1.5 or 2.0 lands here and is rejected even when its value is whole.
  if (v.is_double()) return "json: number is not an integer for field " + std::string(key);
  return typeError(key, v, typeName);
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// The index just past the string literal that starts at s[i] (a quote), or npos.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The index just past the value that starts at s[i], or npos. The text is valid JSON, so a
// container ends at the bracket that brings the depth back to zero.
size_t skipValue(std::string_view s, size_t i) {
  // Scalars (numbers, true, false, null) end at the first white space, comma or closing bracket.
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  // Strings are skipped whole, so brackets inside them do not change the depth. Example: for
  // [1,{"a":"]"}] depth goes to 1, then 2, back to 1 at the brace, and 0 at the last bracket.
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

bool keyEquals(std::string_view literal, std::string_view key) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(literal, ec);
  return !ec && v.is_string() && std::string_view(v.get_string()) == key;
}

}  // namespace

// Scans the object text member by member without building a value; the returned view points into
// object, so it is valid only while the caller's buffer is. found is overwritten on each match and
// returned only once the closing brace is reached, so a repeated key yields its last value and a
// malformed tail yields nullopt.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = skipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(object, i + 1);
  // An empty object has no member to match.
  if (i < object.size() && object[i] == '}') return std::nullopt;
  // The loop also ends when a member does not start with a quote, which only malformed text
  // produces; that case falls through to nullopt.
  while (i < object.size() && object[i] == '"') {
    const size_t keyEnd = skipString(object, i);
    if (keyEnd == npos) return std::nullopt;
    const std::string_view literal = object.substr(i, keyEnd - i);
    i = skipSpace(object, keyEnd);
    if (i >= object.size() || object[i] != ':') return std::nullopt;
    const size_t valueStart = skipSpace(object, i + 1);
    const size_t valueEnd = skipValue(object, valueStart);
    if (valueEnd == npos) return std::nullopt;
    if (keyEquals(literal, key)) found = object.substr(valueStart, valueEnd - valueStart);
    i = skipSpace(object, valueEnd);
    if (i >= object.size()) return std::nullopt;
    if (object[i] == '}') return found;
    if (object[i] != ',') return std::nullopt;
    i = skipSpace(object, i + 1);
  }
  return std::nullopt;
}

std::string_view TypeWord(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

error::Result<boost::json::value> ParseFirst(std::string_view text, size_t* consumed) {
  // write_some stops after the first complete value instead of failing on what follows, which lets
  // a caller read several values from one buffer.
  boost::json::stream_parser p({}, parseOptions());
  boost::system::error_code ec;
  const size_t n = p.write_some(text.data(), text.size(), ec);
  // A bare scalar such as 12 at the end of text is not known to be complete until finish is
  // called; after an object or array the parser is already done.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return error::Error::Plain("json: " + ec.message());
  // Example: for "{} {}", n covers "{} " (3 bytes) and the loop backs up to 2, so a caller
  // resuming at *consumed starts at the space before the next value.
  size_t used = n;
  // write_some also swallows white space after a complete value; give it back.
  while (used > 0) {
    const char c = text[used - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    --used;
  }
  if (consumed != nullptr) *consumed = used;
  return p.release();
}

error::Result<boost::json::value> ParseOne(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, parseOptions());
  if (ec) {
    if (ec == boost::json::error::extra_data) {
      return error::Error::Plain("json: invalid character after top-level value");
    }
    // Any other parser failure keeps Boost.JSON's own message after the json: prefix.
    return error::Error::Plain("json: " + ec.message());
  }
  return v;
}

// Each setter captures its own copy of key for messages, plus the raw dst pointer; dst must stay
// alive for every later Decode call, and each Decode call overwrites it again.
Fields& Fields::String(std::string key, std::string* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) -> std::string {
                       if (!v.is_string()) return typeError(key, v, "string");
                       const auto& s = v.get_string();
                       dst->assign(s.data(), s.size());
                       return {};
                     }});
  return *this;
}

Fields& Fields::Int(std::string key, int64_t* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) {
                       return setInteger<int64_t>(key, v, dst, "int64");
                     }});
  return *this;
}

Fields& Fields::Int32(std::string key, int32_t* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) {
                       return setInteger<int32_t>(key, v, dst, "int32");
                     }});
  return *this;
}

Fields& Fields::Uint32(std::string key, uint32_t* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) {
                       return setInteger<uint32_t>(key, v, dst, "uint32");
                     }});
  return *this;
}

Fields& Fields::Uint64(std::string key, uint64_t* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) {
                       return setInteger<uint64_t>(key, v, dst, "uint64");
                     }});
  return *this;
}

Fields& Fields::Bool(std::string key, bool* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) -> std::string {
                       if (!v.is_bool()) return typeError(key, v, "bool");
                       *dst = v.get_bool();
                       return {};
                     }});
  return *this;
}

// emplace replaces any earlier value, so the optional is engaged only when the key is present with
// a string.
Fields& Fields::OptionalString(std::string key, std::optional<std::string>* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) -> std::string {
                       if (!v.is_string()) return typeError(key, v, "string");
                       const auto& s = v.get_string();
                       dst->emplace(s.data(), s.size());
                       return {};
                     }});
  return *this;
}

Fields& Fields::OptionalInt(std::string key, std::optional<int64_t>* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) -> std::string {
                       // Decodes into a local first, so on error *dst keeps its previous state.
                       int64_t n = 0;
                       std::string err = setInteger<int64_t>(key, v, &n, "int64");
                       if (err.empty()) *dst = n;
                       return err;
                     }});
  return *this;
}

Fields& Fields::OptionalBool(std::string key, std::optional<bool>* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) -> std::string {
                       if (!v.is_bool()) return typeError(key, v, "bool");
                       *dst = v.get_bool();
                       return {};
                     }});
  return *this;
}

Fields& Fields::StringList(std::string key, std::vector<std::string>* dst) {
  fields_.push_back({key, [key, dst](const boost::json::value& v) -> std::string {
                       if (!v.is_array()) return typeError(key, v, "[]string");
                       // Elements are collected in a local vector and moved in only at the end, so
                       // a bad element leaves *dst as it was. Example: ["a",null,"b"] gives
                       // {"a","","b"}, while ["a",1] fails, naming the element's type, number.
                       std::vector<std::string> out;
                       out.reserve(v.get_array().size());
                       for (const auto& e : v.get_array()) {
                         if (e.is_null()) {
                           out.emplace_back();
                           continue;
                         }
                         if (!e.is_string()) return typeError(key, e, "string");
                         out.emplace_back(e.get_string().data(), e.get_string().size());
                       }
                       *dst = std::move(out);
                       return {};
                     }});
  return *this;
}

Fields& Fields::Raw(std::string key, std::string* dst, bool* present) {
  // Stores compact serialized text, not the original bytes; present lets the caller tell an absent
  // key from one that was set.
  fields_.push_back({key, [dst, present](const boost::json::value& v) -> std::string {
                       *dst = boost::json::serialize(v);
                       if (present != nullptr) *present = true;
                       return {};
                     }});
  return *this;
}

Fields& Fields::Custom(std::string key,
                       std::function<std::string(const boost::json::value&)> decode) {
  fields_.push_back({std::move(key), std::move(decode)});
  return *this;
}

// For each member, the first declared Field with an equal key is used; the search is linear, so
// declaring a key twice makes the second one unreachable. Members are applied in object order, and
// decoding stops at the first error, so fields set by earlier members stay written.
error::Result<void> Fields::Decode(const boost::json::value& v) const {
  if (v.is_null()) return error::Ok();
  if (!v.is_object()) {
    return error::Error::Plain("json: cannot unmarshal " + std::string(TypeWord(v)) +
                               " into an object");
  }
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Field* field = nullptr;
    for (const Field& f : fields_) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) return error::Error::Plain("json: unknown field " + error::Quote(key));
    // A null member is accepted for any declared field and leaves its variable alone; setters and
    // Custom callbacks therefore never receive null.
    if (member.value().is_null()) continue;
    std::string err = field->set(member.value());
    if (!err.empty()) return error::Error::Plain(std::move(err));
  }
  return error::Ok();
}

}  // namespace jsonr
