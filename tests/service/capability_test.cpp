// NewCapabilityVerifier: the daemon's capability verifier from a key file, and the Grant it makes
// of a verified token.
#include "service/capability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "capability/capability.h"
#include "ctx/ctx.h"

namespace {

// Key material written into the key files and also used to mint tokens, so the verifier and the
// minter share one key; at 42 bytes it clears the 32-byte minimum that the short-key case probes.
constexpr std::string_view kKey = "service-test-key-material-0123456789abcdef";
// The host each token is minted for and the host most verifiers expect; a verifier built for any
// other host refuses these tokens with kWrongHost.
constexpr std::string_view kHost = "fm.service.test";

struct CapabilityServiceTest : ::testing::Test {
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl afterwards names the created
    // directory; an ASSERT failing in SetUp stops the test before it runs.
    char tmpl[] = "/tmp/ovk-capsvc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call writes a new file, named from the files_ counter, so one test can hold several key
  // files side by side.
  std::string KeyFile(mode_t mode, std::string_view contents = kKey) {
    const std::string path = dir_ + "/key" + std::to_string(files_++);
    // O_EXCL means a stale file is never reused, and the open mode is reduced by the umask; the
    // fchmod below then sets the exact mode the case asks for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a
    // failure is recorded and the path is still returned.
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return path;
  }

  // A token for `ops`, issued now, minted with the panel's half of the key.
  static std::string Token(std::vector<std::string> ops, std::string operatorName = {}) {
    // The minter is built from the same bytes that KeyFile writes, so its tokens verify only
    // against a file holding that key.
    auto minter = capability::NewMinter(kKey);
    EXPECT_TRUE(minter.has_value());
    capability::Capability c;
    c.Version = 1;
    c.ID = "t-1";
    c.Host = std::string(kHost);
    // Floored to whole seconds, because the Grant reports IssuedAt and ExpireAt as integer
    // seconds.
    c.IssuedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // A 90-second lifetime; VerifiesIntoAGrant checks that ExpireAt equals IssuedAt + 90.
    c.ExpiresAt = c.IssuedAt + std::chrono::seconds(90);
    c.Subject = "fmalice";
    c.UID = 1234;  // not the account's real uid: it must not matter
    c.GID = 1234;
    c.DelegateID = 5;
    c.Root = "/home/fmalice";
    c.Ops = std::move(ops);
    c.Operator = std::move(operatorName);
    return minter->Mint(c);
  }

  std::string dir_;
  int files_ = 0;
};

TEST_F(CapabilityServiceTest, VerifiesIntoAGrant) {
  // The key is stored with a newline before and after it, and the token is still accepted, so
  // those newlines do not become part of the key.
  auto verifier = service::NewCapabilityVerifier(KeyFile(0600, "\n" + std::string(kKey) + "\n"), kHost);
  ASSERT_TRUE(verifier.has_value()) << verifier.error().Text();
  const auto before = std::chrono::system_clock::now();
  const std::string token = Token({"list", "stat"});
  auto grant = (*verifier)->VerifyCapability(ctx::Context::Background(), token, "stat");
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  // Account comes from the token's Subject and HomeRoot from its Root.
  EXPECT_EQ(grant->Account, "fmalice");
  EXPECT_EQ(grant->HomeRoot, "/home/fmalice");
  // The grant carries every op in the token, not only the one that was requested.
  EXPECT_EQ(grant->Ops, (std::vector<std::string>{"list", "stat"}));
  const int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count();
  EXPECT_LE(grant->IssuedAt, nowSeconds);
  EXPECT_GE(grant->IssuedAt, nowSeconds - 5);
  EXPECT_EQ(grant->ExpireAt, grant->IssuedAt + 90);
  // A token minted without an operator yields an empty Operator.
  EXPECT_EQ(grant->Operator, "");

  auto withOperator = (*verifier)->VerifyCapability(ctx::Context::Background(),
                                                    Token({"list"}, "helpdesk:carol"), "list");
  ASSERT_TRUE(withOperator.has_value()) << withOperator.error().Text();
  EXPECT_EQ(withOperator->Operator, "helpdesk:carol");
}

TEST_F(CapabilityServiceTest, PassesVerificationErrorsOnUnchanged) {
  // An owner-only read mode (0400) is accepted as well as 0600.
  auto verifier = service::NewCapabilityVerifier(KeyFile(0400), kHost);
  ASSERT_TRUE(verifier.has_value()) << verifier.error().Text();
  auto outOfScope =
      (*verifier)->VerifyCapability(ctx::Context::Background(), Token({"list"}), "stat");
  ASSERT_FALSE(outOfScope.has_value());
  EXPECT_TRUE(outOfScope.error().Is(capability::kOutOfScope));
  // The text carries no service prefix: the capability layer's error reaches the caller exactly as
  // that layer produced it.
  EXPECT_EQ(outOfScope.error().Text(),
            R"(capability: operation not in scope: "stat" not in [list])");

  // The key is valid but the host differs, so only the host check can reject the token.
  auto otherHost = service::NewCapabilityVerifier(KeyFile(0600), "fm.elsewhere");
  ASSERT_TRUE(otherHost.has_value());
  auto wrongHost =
      (*otherHost)->VerifyCapability(ctx::Context::Background(), Token({"list"}), "list");
  ASSERT_FALSE(wrongHost.has_value());
  EXPECT_TRUE(wrongHost.error().Is(capability::kWrongHost)) << wrongHost.error().Text();
}

TEST_F(CapabilityServiceTest, RefusesToStartWithoutAUsableKey) {
  // All three files are created before the table, so that their paths can be embedded in the
  // expected messages.
  const std::string loose = KeyFile(0640);
  // 31 bytes, one fewer than the 32 that the expected message requires.
  const std::string shortKey = KeyFile(0600, kKey.substr(0, 31));
  const std::string good = KeyFile(0600);
  struct Case {
    std::string_view name;
    std::string path;
    std::string_view host;
    std::string wantText;
    std::string_view wantKind;
  };
  const Case cases[] = {
      {"mode 0640", loose, kHost,
       "service: capability key material: capability: unusable key file: " + loose +
           " is mode 0640; every bit outside the owner's must be clear (0600), because a worker "
           "running as a customer could otherwise read or rewrite the capability minting key and "
           "mint for any account on this host",
       capability::kUnusableKeyFile},
      {"31 usable bytes", shortKey, kHost,
       "service: capability key material: capability: salt file " + shortKey +
           " holds 31 usable bytes, need at least 32",
       ""},
      {"no host", good, "", "service: capability verifier: capability: host must not be empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail at construction time, before any token is seen.
    auto got = service::NewCapabilityVerifier(c.path, c.host);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.wantText);
    // An empty wantKind means only the text is compared for that case.
    EXPECT_TRUE(c.wantKind.empty() || got.error().Is(c.wantKind));
    // No error chain may contain even the first 16 bytes of the key, so that key material never
    // reaches a log through an error.
    EXPECT_EQ(got.error().Chain().find(kKey.substr(0, 16)), std::string::npos);
  }
}

}  // namespace
