/*
 * Tests for error::Error, which chains a cause under layers of context. Sys records an errno that
 * FindErrno still finds after Wrap has put context in front of the text. Coded errors carry a code
 * and a message, and their Text leaves the cause out until WithCauseInText asks for it. FirstCoded
 * and Is search the whole chain, and FirstCoded returns the outermost coded link. Quote renders
 * bytes in the form the log reads.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrorTest, WrapAppendsCauseText) {
  auto e = error::Error::Sys(ENOENT).Wrap("config: cannot read /x");
  EXPECT_EQ(e.Text(), "config: cannot read /x: No such file or directory");
  EXPECT_EQ(e.FindErrno(), ENOENT);
  EXPECT_FALSE(e.IsCoded());
}

TEST(ErrorTest, CodedTextLeavesCauseOutUnlessAsked) {
  auto plain = error::Error::Coded("FM_E_IO", "That file could not be read.")
                   .WithCause(error::Error::Sys(EIO));
  EXPECT_EQ(plain.Text(), "FM_E_IO: That file could not be read.");
  auto shown = error::Error::Coded("FM_E_IO", "x.").WithCause(error::Error::Plain("y")).WithCauseInText();
  EXPECT_EQ(shown.Text(), "FM_E_IO: x.: y");
}

TEST(ErrorTest, FirstCodedIsTheOutermost) {
  auto inner = error::Error::Coded("FM_E_NOT_FOUND", "inner.");
  auto outer = error::Error::Coded("FM_E_IO", "outer.").WithCause(std::move(inner));
  auto wrapped = std::move(outer).Wrap("ops: a").Wrap("privdrop: b");
  ASSERT_NE(wrapped.FirstCoded(), nullptr);
  EXPECT_EQ(wrapped.FirstCoded()->Code(), "FM_E_IO");
}

TEST(ErrorTest, KindsAreFoundAlongTheChain) {
  auto e = error::Error::Plain("capability: malformed: length 0").WithKind("capability.malformed");
  auto w = std::move(e).Wrap("service: x");
  EXPECT_TRUE(w.Is("capability.malformed"));
  EXPECT_FALSE(w.Is("capability.expired"));
}

TEST(ErrorTest, QuoteEscapesLikeTheLogExpects) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string_view("a\nb\0c", 5), "\"a\\nb\\x00c\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(error::Quote(c.in), c.want);
}

}  // namespace
