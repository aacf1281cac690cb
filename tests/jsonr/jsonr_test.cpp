/*
 * Tests jsonr, the reader. ParseOne and ParseFirst turn text into a value. Fields binds struct
 * members to JSON keys with a type, and Decode fills them from a parsed value. RawMember returns
 * one member's text exactly as written. Decode refuses keys that are not declared and values that
 * do not fit the bound type, but accepts null for fields and for the whole value.
 */
#include "jsonr/jsonr.h"

#include <gtest/gtest.h>

namespace {

struct Record {
  std::string name;
  int64_t count = 0;
  uint32_t uid = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::string> opt;
  // Fields holds pointers into this Record, so the returned Fields may only be used while the
  // record is alive.
  jsonr::Fields Fields() {
    jsonr::Fields f;
    f.String("name", &name).Int("count", &count).Uint32("uid", &uid).Bool("flag", &flag)
        .StringList("list", &list).OptionalString("opt", &opt);
    return f;
  }
};

TEST(JsonrTest, DecodesDeclaredFieldsAndRefusesTheRest) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  // Integers must be written as integers, so 2.5 and 1e2 are refused for Int. uid accepts only 0
  // up to 4294967295.
  const Case cases[] = {
      {R"({"name":"a","count":-3,"uid":7,"flag":true,"list":["x"],"opt":"o"})", true},
      {R"({"name":null})", true},
      {R"(null)", true},
      {R"({"extra":1})", false},
      {R"({"name":1})", false},
      {R"({"count":2.5})", false},
      {R"({"count":1e2})", false},
      {R"({"uid":-1})", false},
      {R"({"uid":4294967296})", false},
      {R"({"list":[1]})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    auto v = jsonr::ParseOne(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(r.Fields().Decode(*v).has_value(), c.ok);
  }
}

TEST(JsonrTest, ParseFirstReportsWhereTheValueEnds) {
  size_t used = 0;
  // used counts up to the end of the value, leading spaces included, so what follows starts right
  // after the closing brace.
  const std::string_view text = "  {\"a\":1} \nPAYLOAD";
  auto v = jsonr::ParseFirst(text, &used);
  ASSERT_TRUE(v);
  EXPECT_EQ(text.substr(used), " \nPAYLOAD");
}

TEST(JsonrTest, ParseOneRefusesASecondValue) {
  // A second value after the first is refused, but surrounding whitespace is allowed.
  EXPECT_FALSE(jsonr::ParseOne("{} {}"));
  EXPECT_TRUE(jsonr::ParseOne(" {}\n"));
}

TEST(JsonrTest, RawMemberKeepsTheValueAsWritten) {
  struct Case {
    std::string_view name, object, key;
    std::optional<std::string_view> want;
  };
  // RawMember must skip over strings so that braces or brackets inside them do not end a value. It
  // compares keys after unescaping, returns the last of any repeated keys, and gives nothing for a
  // missing key or a value that is not an object.
  constexpr Case kCases[] = {
      {"number spelling", R"({"a":1.0,"b":1e400})", "b", "1e400"},
      {"nested with tricky strings", R"({"x":"}","a" : {"k":["]","\"{"],"n":null} })", "a",
       R"({"k":["]","\"{"],"n":null})"},
      {"escaped key", R"({"op\u005fresult":{"s":1}})", "op_result", R"({"s":1})"},
      {"last of repeated", R"({"a":1,"b":2,"a":[3]})", "a", "[3]"},
      {"null kept", R"({"a":null})", "a", "null"},
      {"absent", R"({"a":1})", "b", std::nullopt},
      {"empty object", " { } ", "a", std::nullopt},
      {"not an object", R"(["a",1])", "a", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonr::RawMember(c.object, c.key), c.want);
  }
}

}  // namespace
