#include "jsonw/jsonw.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonwTest, StringsUseTheDaemonsEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"bad\xFF" "byte", R"("bad\ufffdbyte")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {std::string_view("\x01\t\n\r\x1f", 5), R"("\u0001\t\n\r\u001f")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
  };
  for (const Case& c : cases) {
    std::string out;
    jsonw::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonwTest, CompactRemovesSpaceAndEscapesInsideStrings) {
  std::string out;
  ASSERT_TRUE(jsonw::AppendCompact(out, " { \"a\" : [ 1 , 2.50 ] ,\n \"b\": \"<x y>\\\" &\u2028\" } "));
  EXPECT_EQ(out, R"({"a":[1,2.50],"b":"\u003cx y\u003e\" \u0026\u2028"})");
}

TEST(JsonwTest, CompactRefusesInvalidJson) {
  // On refusal nothing is appended, and out keeps what it held before.
  for (std::string_view bad : {"", "{", "{} {}", "{\"a\":}", "nul", "\"\xFF\""}) {
    std::string out = "keep";
    EXPECT_FALSE(jsonw::AppendCompact(out, bad)) << bad;
    EXPECT_EQ(out, "keep");
  }
}

TEST(JsonwTest, WriterPlacesCommas) {
  jsonw::Writer w;
  // No commas are written by hand: the Writer adds them between members and array items, nested
  // ones included.
  w.BeginObject().MemberBool("ok", true).Key("data").BeginArray().Int(1).String("x").BeginObject()
      .EndObject().EndArray().Key("meta").BeginObject().Member("request_id", "r").MemberInt("elapsed_ms", 0)
      .EndObject().EndObject();
  EXPECT_EQ(w.Str(), R"({"ok":true,"data":[1,"x",{}],"meta":{"request_id":"r","elapsed_ms":0}})");
}

}  // namespace
