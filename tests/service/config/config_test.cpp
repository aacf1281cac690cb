/*
 * Tests configuration loading by writing a variant of one valid JSON object to a temporary file
 * and passing its path to config::Load. Each variant replaces, removes or adds one member. The
 * test then expects either the parsed fields or a message naming the first rule that failed. Path
 * rules are probed on both sides of each boundary: clean absolute paths, and containment by whole
 * path components rather than by string prefix. CheckHomeAllowed is tested separately on an
 * in-memory Config.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

// Every key valid; each case replaces or removes members of this object.
const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"socket_path", R"("/run/ovk/fm.sock")"},
    {"socket_group", R"("ovkfm")"},
    {"socket_mode", R"("0660")"},
    {"worker_timeout_seconds", "30"},
    {"cache_root", R"("/var/cache/ovk-fm")"},
    {"capability_key_path", R"("/etc/ovk/fm.key")"},
    {"log_level", R"("info")"},
    {"allowed_home_prefixes", R"(["/home", "/srv/www"])"},
};

// The valid object with `key` set to the JSON text `value` (removed when `value` is empty).
std::string variant(std::string_view key = "", std::string_view value = "") {
  std::string out = "{\n";
  bool first = true;
  // Writes the comma before every member except the first, so that removing any member still
  // leaves valid JSON.
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"" + std::string(k) + "\": " + std::string(v);
  };
  bool seen = false;
  for (const auto& [k, v] : kMembers) {
    if (k == key) {
      seen = true;
      // An empty value drops the key entirely; variant("socket_mode", "") therefore yields an
      // object without socket_mode, which produces "socket_mode is required".
      if (!value.empty()) add(k, value);
      continue;
    }
    add(k, v);
  }
  // A key that does not appear in kMembers is appended at the end; ("extra", "1") adds "extra": 1,
  // which the loader refuses as an unknown field.
  if (!seen && !key.empty()) add(key, value);
  return out + "\n}\n";
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/fm.conf";
  }
  // Only fm.conf is ever created inside the directory, so after unlinking it the rmdir can
  // succeed.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  error::Result<config::Config> load(const std::string& text) {
    // The temporary stream truncates the file and is destroyed at the end of this statement, which
    // flushes and closes it before Load reads the path.
    std::ofstream(path_, std::ios::trunc) << text;
    return config::Load(path_);
  }
  std::string dir_, path_;
};

TEST_F(ConfigTest, LoadsAValidFile) {
  auto cfg = load(variant());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->SocketPath, "/run/ovk/fm.sock");
  // The mode is given as the string "0660" and read as octal, so it equals 0660 (432 in decimal).
  EXPECT_EQ(cfg->SocketMode, 0660u);
  EXPECT_EQ(cfg->WorkerTimeout.count(), 30);
  EXPECT_EQ(cfg->AllowedHomePrefixes, (std::vector<std::string>{"/home", "/srv/www"}));
}

// Messages are matched as substrings, so a want such as "is not octal: " still matches when the
// parser's own detail follows it.
TEST_F(ConfigTest, RefusesEachBadValueWithItsMessage) {
  struct Case {
    std::string_view key, value, want;
  };
  // socket_mode must be a JSON string: the bare number 660 fails at unmarshalling, and null counts
  // as absent.
  const Case cases[] = {
      {"extra", "1", "json: unknown field \"extra\""},
      {"socket_mode", R"(660)", "json: cannot unmarshal number into field socket_mode"},
      {"socket_mode", R"("0666")",
       "config: socket_mode 0666 is world-writable; every local account could then drive the daemon"},
      {"socket_mode", R"("9")", "config: socket_mode \"9\" is not octal: "},
      {"socket_mode", R"("")", "config: socket_mode \"\" is not octal: "},
      {"socket_mode", "", "config: socket_mode is required"},
      {"socket_mode", R"(null)", "config: socket_mode is required"},
      {"worker_timeout_seconds", R"(0)",
       "config: worker_timeout_seconds must be a positive integer; an unbounded worker is a hung "
       "request nobody can see"},
      {"worker_timeout_seconds", R"(2.5)", "is not an integer"},
      {"socket_path", "", "config: socket_path is required"},
      {"socket_path", R"("run/fm.sock")",
       "config: socket_path \"run/fm.sock\" must be an absolute, clean path"},
      {"cache_root", R"("/var//cache")",
       "config: cache_root \"/var//cache\" must be an absolute, clean path"},
      {"capability_key_path", R"("/etc/ovk/")",
       "config: capability_key_path \"/etc/ovk/\" must be an absolute, clean path"},
      {"socket_group", R"("")", "config: socket_group is required"},
      {"log_level", "", "config: log_level is required"},
      {"allowed_home_prefixes", R"([])",
       "config: allowed_home_prefixes must list at least one absolute prefix; an empty list is a "
       "wide-open daemon"},
      {"allowed_home_prefixes", R"(["/home/"])",
       "config: allowed_home_prefixes entry \"/home/\" must be an absolute, clean path and not /"},
      {"allowed_home_prefixes", R"(["/"])",
       "config: allowed_home_prefixes entry \"/\" must be an absolute, clean path and not /"},
      {"cache_root", R"("/home")",
       "config: cache_root \"/home\" is inside the customer storage prefix \"/home\"; it would "
       "appear in listings, count against quota and land in account backups"},
      {"cache_root", R"("/home/cache")", "is inside the customer storage prefix"},
      {"cache_root", R"("/docker/ovk/web/fm-cache")",
       "config: cache_root \"/docker/ovk/web/fm-cache\" is inside the panel docroot "
       "\"/docker/ovk/web\"; Apache would serve it with no authentication"},
      {"cache_root", R"("/srv")",
       "config: cache_root \"/srv\" contains the customer storage prefix \"/srv/www\"; "
       "provisioning an account's cache folder could take over customer storage"},
      {"capability_key_path", R"("/srv/www/k")",
       "config: capability_key_path \"/srv/www/k\" is inside the customer storage prefix "
       "\"/srv/www\"; a customer could read the minting key and forge capabilities for other "
       "accounts"},
      {"capability_key_path", R"("/docker/ovk/web/k")",
       "config: capability_key_path \"/docker/ovk/web/k\" is inside the panel docroot "
       "\"/docker/ovk/web\"; Apache would serve the capability minting key with no authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::string(c.value));
    auto cfg = load(variant(c.key, c.value));
    ASSERT_FALSE(cfg);
    // Printing the full text on failure shows which rule actually fired when the substring does
    // not match.
    EXPECT_NE(cfg.error().Text().find(c.want), std::string::npos) << cfg.error().Text();
  }
}

// "/homecache" begins with the text "/home" but does not lie under it, so the cache checks compare
// whole path components rather than string prefixes.
TEST_F(ConfigTest, AcceptsNeighboursOfRefusedValues) {
  for (std::string_view value : {R"("/homecache")", R"("/docker/ovk/webcache")"}) {
    auto cfg = load(variant("cache_root", value));
    EXPECT_TRUE(cfg) << value << ": " << cfg.error().Text();
  }
}

TEST_F(ConfigTest, ReportsOnlyTheFirstFailureInOrder) {
  // A bad socket_path, a bad mode and no prefixes: the socket path is checked first.
  std::string text = variant("socket_path", R"("x")");
  // The mode is also swapped for the world-writable "0666", which alone would be refused, yet the
  // expected error is still the one for socket_path.
  text = text.replace(text.find("\"0660\""), 6, "\"0666\"");
  auto cfg = load(text);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "config: socket_path \"x\" must be an absolute, clean path");
}

TEST_F(ConfigTest, MissingFileAndTrailingContent) {
  auto missing = config::Load(dir_ + "/nope.conf");
  ASSERT_FALSE(missing);
  // Only the prefix is fixed; the rest of the message carries the operating system's reason.
  EXPECT_TRUE(missing.error().Text().starts_with("config: cannot read " + dir_ + "/nope.conf: "));
  // Content after the first JSON value is not examined.
  EXPECT_TRUE(load(variant() + "\n# trailing notes"));
}

TEST(CheckHomeAllowedTest, StrictlyBelowAPrefix) {
  config::Config cfg;
  cfg.AllowedHomePrefixes = {"/home", "/srv/www"};
  // Any depth below a prefix is allowed, e.g. /srv/www/a/b.
  EXPECT_TRUE(cfg.CheckHomeAllowed("/home/alice"));
  EXPECT_TRUE(cfg.CheckHomeAllowed("/srv/www/a/b"));
  struct Case {
    std::string_view home, want;
  };
  // A prefix itself is not a home, and "/homeless" shares text with "/home" without being below
  // it; a trailing slash, ".." or an empty string fail the clean-path check first.
  const Case cases[] = {
      {"/home", "config: account home \"/home\" is not under any allowed prefix [/home /srv/www]"},
      {"/homeless/alice", "config: account home \"/homeless/alice\" is not under any allowed prefix [/home /srv/www]"},
      {"/home/alice/", "config: account home \"/home/alice/\" is not an absolute, clean path"},
      {"/home/../etc", "config: account home \"/home/../etc\" is not an absolute, clean path"},
      {"", "config: account home \"\" is not an absolute, clean path"},
  };
  for (const Case& c : cases) {
    auto r = cfg.CheckHomeAllowed(c.home);
    ASSERT_FALSE(r) << c.home;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
