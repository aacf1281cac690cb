// jsonr: strict decoding of JSON from outside (the panel's op head and arguments, capability
// payloads, the configuration file, worker lines) into plain records. A record declares its
// fields; undeclared keys and values of the wrong JSON type are refused; a number for an integer
// field must be integral and fit; a JSON null leaves a field at its zero value.
// Parsing is Boost.JSON's; only the record rules are ours.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace jsonr {

// Parses the first JSON value of `text`. `consumed` receives the number of bytes of `text` that
// belong to the value (white space before it included, none after it).
error::Result<boost::json::value> ParseFirst(std::string_view text, size_t* consumed = nullptr);

// Parses `text`, which must hold exactly one JSON value with only white space around it.
// A second value gives an error whose text mentions "after top-level value".
error::Result<boost::json::value> ParseOne(std::string_view text);

// The declared fields of one record. Each setter stores into the caller's variable; a field whose
// key is absent or null keeps whatever the caller put there (normally its zero value).
class Fields {
 public:
  Fields& String(std::string key, std::string* dst);
  Fields& Int(std::string key, int64_t* dst);
  Fields& Int32(std::string key, int32_t* dst);
  Fields& Uint32(std::string key, uint32_t* dst);
  Fields& Uint64(std::string key, uint64_t* dst);
  Fields& Bool(std::string key, bool* dst);
  Fields& OptionalString(std::string key, std::optional<std::string>* dst);  // null = absent
  Fields& OptionalInt(std::string key, std::optional<int64_t>* dst);
  Fields& OptionalBool(std::string key, std::optional<bool>* dst);
  Fields& StringList(std::string key, std::vector<std::string>* dst);
  // Any JSON value, kept as compact JSON text (null included, as "null").
  Fields& Raw(std::string key, std::string* dst, bool* present = nullptr);
  // A field decoded by the caller; the callback gets the value (never null) and returns an error
  // text, or an empty string when it accepts the value.
  Fields& Custom(std::string key, std::function<std::string(const boost::json::value&)> decode);

  // Decodes `v` into the declared fields. A null `v` leaves every field untouched. Errors are
  // plain, in the decoder's words, for example: json: unknown field "x".
  error::Result<void> Decode(const boost::json::value& v) const;

 private:
  struct Field {
    std::string key;
    std::function<std::string(const boost::json::value&)> set;
  };
  std::vector<Field> fields_;
};

// The text of member `key` of the JSON object `object`, exactly as written (no re-encoding, so
// numbers and escapes pass on unchanged); the last occurrence when the key repeats, as the parser
// keeps it. Keys are compared after unescaping. `object` must already be known to be valid JSON
// (ParseOne); nullopt when it is not an object or has no such member.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// The JSON type word used in decoder messages ("string", "number", "object", ...).
std::string_view TypeWord(const boost::json::value& v);

}  // namespace jsonr
