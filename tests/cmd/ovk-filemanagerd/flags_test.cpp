/*
 * Checks ParseFlags by writing its diagnostics into a memory stream and returning them with the
 * parsed flags. Accepted cases cover the default config path, one or two dashes, values given
 * after '=' or as the next argument, and parsing that ends at a non-flag or at "--". Each refused
 * case must start with a line naming the problem and go on to print the usage text, which lists
 * "-config string".
 */
#include "cmd/ovk-filemanagerd/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct Parsed {
  std::optional<cmd::Flags> flags;
  std::string diag;
};

Parsed parse(std::vector<std::string> args) {
  char* buf = nullptr;
  size_t len = 0;
  // buf and len are filled in only when the stream is flushed or closed, so fclose comes before
  // the text is copied; the buffer then belongs to the caller and is freed.
  std::FILE* diag = ::open_memstream(&buf, &len);
  Parsed p{cmd::ParseFlags(args, diag), {}};
  std::fclose(diag);
  p.diag.assign(buf, len);
  std::free(buf);
  return p;
}

TEST(FlagsTest, AcceptsBothDashStylesAndBothValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
  };
  const Case cases[] = {
      {{}, "/etc/ovk/filemanagerd.conf", false},
      {{"-config", "/a"}, "/a", false},
      {{"--config=/b"}, "/b", false},
      {{"-config=/c", "--version"}, "/c", true},
      {{"-version=false"}, "/etc/ovk/filemanagerd.conf", false},
      // Parsing stops at the first argument that is not a flag.
      {{"-config", "/d", "serve", "-bogus"}, "/d", false},
      {{"--", "-version"}, "/etc/ovk/filemanagerd.conf", false},
  };
  for (const Case& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.flags) << p.diag;
    EXPECT_EQ(p.flags->configPath, c.config);
    EXPECT_EQ(p.flags->version, c.version);
  }
}

TEST(FlagsTest, RefusesWithAProblemLineAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-worker"}, "flag provided but not defined: -worker"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-h"}, "Usage of ovk-filemanagerd:"},
      {{"--help"}, "Usage of ovk-filemanagerd:"},
  };
  for (const Case& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.flags) << c.firstLine;
    EXPECT_EQ(p.diag.substr(0, p.diag.find('\n')), c.firstLine);
    EXPECT_NE(p.diag.find("-config string"), std::string::npos);
  }
}

}  // namespace
