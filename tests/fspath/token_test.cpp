/*
 * Tests the byte-level helpers around paths and names: tokens, display text, name rules and
 * picking a free name. EncodeToken writes unpadded base64 in the URL-safe alphabet. DecodeToken
 * refuses every spelling other than the canonical one, and also refuses any path that is not a
 * plain relative path. DisplayName and IsUTF8 turn raw names into valid UTF-8 and check it
 * strictly. ValidateName reports the first broken rule as N1 to N6. fitName shortens a stem to fit
 * 255 bytes, and UniquifyIn, working against a directory descriptor, adds -2, -3 and so on until a
 * name is free.
 */
#include "fspath/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>

#include "fspath/display.h"
#include "fspath/errors.h"
#include "fspath/name.h"
#include "support/temp_tree.h"

namespace {

using namespace std::string_view_literals;

TEST(TokenTest, EncodesUrlSafeWithoutPadding) {
  // Three bytes become four characters, with nothing left over to pad.
  EXPECT_EQ(fspath::EncodeToken("a/b"), "YS9i");
  EXPECT_EQ(fspath::EncodeToken(""), "");
  // 0xFB 0xFF encodes to "+/8" in the standard alphabet.
  EXPECT_EQ(fspath::EncodeToken("\xFB\xFF"), "-_8");
  // Two bytes become three characters; standard base64 would add one =, which the encoder leaves
  // out.
  EXPECT_EQ(fspath::EncodeToken("ab"), "YWI");
}

TEST(TokenTest, DecodesOnlyCanonicalRelativePaths) {
  // An empty want means the token must be refused with FM_E_BAD_PATH and the fixed message "That
  // path is not valid.".
  struct Case {
    std::string_view name;
    std::string token;
    std::optional<std::string_view> want;  // none: FM_E_BAD_PATH
  };
  const Case cases[] = {
      {"root", "", ""sv},
      {"a/b", "YS9i", "a/b"sv},
      {"high bytes", "-_8", "\xFB\xFF"sv},
      {"padded", "YS9i=", std::nullopt},
      {"padded short", "YWI=", std::nullopt},
      {"line break inside", "YS\n9i", std::nullopt},
      {"standard alphabet", "+/8", std::nullopt},
      {"non-zero unused bits", "YWJ", std::nullopt},  // "YWI" is the canonical spelling of "ab"
      {"one char (6 bits)", "Y", std::nullopt},
      {"leading slash", fspath::EncodeToken("/a"), std::nullopt},
      {"trailing slash", fspath::EncodeToken("a/"), std::nullopt},
      {"empty component", fspath::EncodeToken("a//b"), std::nullopt},
      {"dot component", fspath::EncodeToken("./a"), std::nullopt},
      {"dot-dot component", fspath::EncodeToken("a/../b"), std::nullopt},
      {"only dot-dot", fspath::EncodeToken(".."), std::nullopt},
      {"NUL byte", fspath::EncodeToken("a\0b"sv), std::nullopt},
      {"dots inside names are fine", fspath::EncodeToken("a..b/.c"), "a..b/.c"sv},
  };
  // Rows built with EncodeToken are correct base64, so their refusal shows the path checks after
  // decoding, not the encoding checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fspath::DecodeToken(c.token);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << "decoded to " << *got;
      EXPECT_EQ(got.error().Code(), "FM_E_BAD_PATH");
      EXPECT_EQ(got.error().Message(), "That path is not valid.");
      EXPECT_EQ(fspath::CodeOf(got.error()), "FM_E_BAD_PATH");
    }
  }
}

// Uses the 254 byte values other than NUL and slash. Taking len bytes from the start and from
// offset 100 mixes low and high bytes. The path length 2 × len + 1 runs from 3 to 13, which covers
// all three remainders modulo 3 and so every base64 tail.
TEST(TokenTest, RoundTripsEveryByteValue) {
  std::string name;
  for (int b = 1; b < 256; ++b) {
    if (b != '/') name.push_back(static_cast<char>(b));
  }
  for (size_t len = 1; len <= 6; ++len) {
    const std::string rel = name.substr(0, len) + "/" + name.substr(100, len);
    auto got = fspath::DecodeToken(fspath::EncodeToken(rel));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, rel);
  }
}

// Valid UTF-8 passes unchanged. Otherwise the whole name is read as Windows-1252, so a valid é
// followed by 0xFF becomes Ã©ÿ, and the five bytes that table leaves undefined become U+FFFD.
TEST(DisplayNameTest, ConvertsNonUtf8FromWindows1252) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"euro", "\x80", "\u20AC"},
      {"undefined 0x81", "\x81", "\uFFFD"},
      {"undefined 0x8D 0x8F 0x90 0x9D", "\x8D\x8F\x90\x9D", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"e acute alone", "\xE9", "\u00E9"},
      {"valid UTF-8 unchanged", "caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
      {"mixed is converted whole", "\u00E9\xFF", "\u00C3\u00A9\u00FF"},
      {"0x9F", "\x9F", "\u0178"},
      {"0xA0", "\xA0", "\u00A0"},
      {"ascii", "report.pdf", "report.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fspath::DisplayName(c.in), c.want);
    // Whatever the input, the output must itself be valid UTF-8.
    EXPECT_TRUE(fspath::IsUTF8(fspath::DisplayName(c.in)));
  }
}

TEST(DisplayNameTest, IsUtf8RefusesMalformedSequences) {
  struct Case {
    std::string_view name, in;
    bool want;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"two bytes", "\xC3\xA9", true},
      {"max code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
      {"stray continuation", "\x80", false},
      {"0xFF", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string counts as valid. Overlong forms, surrogates, values above U+10FFFF, cut-off
    // sequences and lone continuation bytes are all refused.
    EXPECT_EQ(fspath::IsUTF8(c.in), c.want);
  }
}

// Rules run in order and only the first failure is reported. 255 bytes pass and 256 fail N1. A NUL
// before a slash still gets the slash message, so slashes are checked first. Bytes that are not
// UTF-8 break no rule, and N6, a leading dot, applies only to the two upload purposes.
TEST(ValidateNameTest, FirstBrokenRuleWins) {
  const std::string n255(255, 'a');
  const std::string n256(256, 'a');
  struct Case {
    std::string_view name;
    std::string_view in;
    fspath::Purpose purpose;
    std::string_view rule;  // empty: valid
    std::string_view message;
  };
  using P = fspath::Purpose;
  const Case cases[] = {
      {"plain", "report.pdf", P::kGeneral, "", ""},
      {"255 bytes", n255, P::kGeneral, "", ""},
      {"invalid UTF-8 allowed", "\xFF\xFE", P::kNewFile, "", ""},
      {"empty", "", P::kGeneral, "N1", "The name cannot be empty."},
      {"256 bytes", n256, P::kGeneral, "N1", "The name is too long (limit 255 bytes)."},
      {"slash", "a/b", P::kGeneral, "N2", "The name cannot contain a slash."},
      {"NUL", "a\0b"sv, P::kGeneral, "N2", "The name cannot contain a null byte."},
      {"slash and NUL", "\0a/b"sv, P::kGeneral, "N2", "The name cannot contain a slash."},
      {"dot", ".", P::kGeneral, "N3", "That name is reserved."},
      {"dot-dot", "..", P::kUpload, "N3", "That name is reserved."},
      {"tab", "a\tb", P::kGeneral, "N4", "The name cannot contain control characters."},
      {"DEL", "a\x7f", P::kGeneral, "N4", "The name cannot contain control characters."},
      {"newline", "a\nb", P::kRename, "N4", "The name cannot contain control characters."},
      {"trailing dot", "name.", P::kGeneral, "N5", "The name cannot end with a dot or a space."},
      {"trailing space", "name ", P::kGeneral, "N5", "The name cannot end with a dot or a space."},
      {"hidden general", ".hidden", P::kGeneral, "", ""},
      {"hidden rename", ".hidden", P::kRename, "", ""},
      {"hidden folder", ".hidden", P::kNewFolder, "", ""},
      {"hidden new file", ".hidden", P::kNewFile, "", ""},
      {"hidden upload", ".hidden", P::kUpload, "N6", "Uploaded files cannot start with a dot."},
      {"hidden component", ".hidden", P::kUploadComponent, "N6",
       "Uploaded files cannot start with a dot."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fspath::ValidateName(c.in, c.purpose);
    if (c.rule.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code(), "FM_E_BAD_NAME");
    EXPECT_EQ(got.error().Message(), c.message);
    // RuleOf pulls the rule id out of the error, so callers can tell N-rules apart without parsing
    // messages.
    EXPECT_EQ(fspath::RuleOf(got.error()), c.rule);
  }
}

// Room for the stem is 255 minus the suffix and extension: 251 + 2 + 4 would be 257, so two s are
// cut, leaving 249. With -10, three are cut, leaving 248.
TEST(FitNameTest, CutsTheStemToFit) {
  const std::string stem251(251, 's');
  auto first = fspath::fitName(stem251, "-2", ".txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::string(249, 's') + "-2.txt");
  auto tenth = fspath::fitName(stem251, "-10", ".txt");
  ASSERT_TRUE(tenth.has_value());
  EXPECT_EQ(*tenth, std::string(248, 's') + "-10.txt");
  // A cut that ends in dots or spaces is stripped of them.
  const std::string dotty = std::string(246, 'd') + ". . ." + "tail";
  auto stripped = fspath::fitName(dotty, "-2", ".txt");
  ASSERT_TRUE(stripped.has_value());
  EXPECT_EQ(*stripped, std::string(246, 'd') + "-2.txt");
  // No stem byte fits: 1 + 2 + 253 is 256.
  EXPECT_FALSE(fspath::fitName("a", "-2", std::string(253, 'x')).has_value());
  // Three stem bytes fit, but all three are dots, and after stripping nothing is left.
  EXPECT_FALSE(fspath::fitName(std::string(10, '.'), "-2", std::string(250, 'x')).has_value());
  // A name that already fits is joined with nothing cut.
  EXPECT_EQ(fspath::fitName("short", "-2", ".txt"), "short-2.txt");
}

struct UniquifyTest : ::testing::Test {
  // root/
  // |-- a.txt, a-2.txt
  // |-- archive.tar.gz
  // |-- .env
  // |-- README
  // `-- gone.txt -> missing   (dangling: still taken)
  void SetUp() override {
    tree_.File("a.txt", "").File("a-2.txt", "").File("archive.tar.gz", "").File(".env", "");
    tree_.File("README", "").Symlink("gone.txt", "missing");
    // UniquifyIn and nameTaken look names up relative to this directory descriptor, not by path.
    dirFD_ = ::open(tree_.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFD_, 0);
  }
  void TearDown() override { ::close(dirFD_); }
  testsupport::TempTree tree_;
  int dirFD_ = -1;
};

// a.txt skips a-2.txt because that name exists. Only the last dot part counts as the extension, so
// archive.tar.gz becomes archive.tar-2.gz. A name with only a leading dot, such as .env, gets the
// suffix at the end. The dangling gone.txt counts as taken.
TEST_F(UniquifyTest, FindsTheFirstFreeCandidate) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"free.txt", "free.txt"}, {"a.txt", "a-3.txt"},     {"archive.tar.gz", "archive.tar-2.gz"},
      {".env", ".env-2"},       {"README", "README-2"},   {"gone.txt", "gone-2.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = fspath::UniquifyIn(dirFD_, c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // The result must be free, unless it is the name that was asked for, unchanged.
    EXPECT_FALSE(tree_.Exists(*got) && std::string(c.in) != *got);
  }
}

TEST_F(UniquifyTest, LongNamesAndExhaustion) {
  // 251 x plus .txt is exactly 255 bytes, so adding -2 cuts two x.
  const std::string stem(251, 'x');
  tree_.File(stem + ".txt", "");
  auto got = fspath::UniquifyIn(dirFD_, stem + ".txt");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::string(249, 'x') + "-2.txt");

  // An extension of 253 bytes leaves no room for "-2".
  const std::string longExt = "a." + std::string(252, 'e');
  // The extension here is 253 bytes, so the stem "a" plus -2 needs 256 bytes and no candidate
  // fits; this is reported under N1.
  tree_.File(longExt, "");
  auto none = fspath::UniquifyIn(dirFD_, longExt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Code(), "FM_E_BAD_NAME");
  EXPECT_EQ(none.error().Message(), "Could not find an available name.");
  EXPECT_EQ(fspath::RuleOf(none.error()), "N1");

  // The input name is validated first, so a slash fails N2 before any lookup.
  auto bad = fspath::UniquifyIn(dirFD_, "bad/name");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(fspath::RuleOf(bad.error()), "N2");
}

TEST_F(UniquifyTest, NameTakenReportsLookupFailures) {
  // The dangling link is taken by its own entry, even though its target does not exist.
  auto taken = fspath::nameTaken(dirFD_, "gone.txt");
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken);
  auto freeName = fspath::nameTaken(dirFD_, "nothing");
  ASSERT_TRUE(freeName.has_value());
  EXPECT_FALSE(*freeName);
  // A bad descriptor gives FM_E_IO, with EBADF kept in the error chain.
  auto broken = fspath::nameTaken(-1, "x");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Code(), "FM_E_IO");
  EXPECT_EQ(broken.error().Message(), "That folder could not be read.");
  EXPECT_EQ(broken.error().FindErrno(), EBADF);
}

}  // namespace
