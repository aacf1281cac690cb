/*
 * Tests the op registry, the mapping of errors to client codes and messages, the trash and upload
 * expiry checks, and argument decoding under different policies. Each test builds its inputs
 * directly and calls the ops functions, with no shared state between tests. Two small fakes stand
 * in for a handler and a byte sink, so the tests can see whether the registry ever reaches a
 * handler.
 */
#include "service/ops/ops.h"

#include <gtest/gtest.h>

#include "service/ops/args.h"

namespace {

// Stub handler that returns its fixed result and counts its calls, so a test can show that a
// refused op never reached it.
class EchoHandler final : public ops::Handler {
 public:
  explicit EchoHandler(std::string result) : result_(std::move(result)) {}
  error::Result<std::string> Run(const ctx::Context&, std::string_view, payload::Reader&,
                                 payload::Starter&) override {
    ++calls;
    return result_;
  }
  int calls = 0;

 private:
  std::string result_;
};

// Sink that accepts any head and discards every write, for handlers that are expected to answer
// only with a result.
class NullStarter final : public payload::Starter {
 public:
  error::Result<void> StartPayload(const payload::Head&) override { return error::Ok(); }
  error::Result<size_t> Write(std::string_view d) override { return d.size(); }
  std::string TypeName() const override { return "NullStarter"; }
};

TEST(RegistryTest, HandleRefusesUnknownAndUnimplementedOps) {
  ops::Registry reg;
  auto h = std::make_shared<EchoHandler>("");
  ASSERT_TRUE(reg.Register("list", h));
  payload::EmptyReader in;
  NullStarter out;
  auto c = ctx::Context::Background();

  // "frobnicate" is outside the op set, while "stat" is in the set but was never registered; the
  // two cases must give different errors.
  auto unknown = reg.Handle(c, {"frobnicate", ""}, in, out);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "ops: unknown op \"frobnicate\"");
  auto missing = reg.Handle(c, {"stat", ""}, in, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "ops: op \"stat\" is in the set but has no implementation in this build");
  // Neither refusal may reach the registered handler, even though "list" is registered.
  EXPECT_EQ(h->calls, 0);

  // The handler returns "" here, so this checks that Handle replaces an empty result with an empty
  // object.
  auto ok = reg.Handle(c, {"list", ""}, in, out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}");  // an empty result becomes {}
}

TEST(RegistryTest, RegisterChecksInOrder) {
  ops::Registry reg;
  // Passing nullptr with an unknown name still gives the op-set error, which shows the set check
  // runs before the nil check.
  EXPECT_EQ(reg.Register("nope", nullptr).error().Text(), "ops: \"nope\" is not in the closed op set");
  EXPECT_EQ(reg.Register("list", nullptr).error().Text(),
            "ops: refusing to register a nil handler for \"list\"");
  ASSERT_TRUE(reg.Register("list", std::make_shared<EchoHandler>("{}")));
  EXPECT_EQ(reg.Register("list", std::make_shared<EchoHandler>("{}")).error().Text(),
            "ops: \"list\" is already registered");
}

TEST(ClientErrorTest, MapsCodedErrorsAndFallsBack) {
  struct Case {
    std::string name;
    error::Error err;
    std::string wantCode, wantMessage;
  };
  // Every fallback case expects this same generic sentence, so no internal text reaches the
  // client.
  const std::string generic(ops::kGenericClientMessage);
  std::vector<Case> cases;
  cases.push_back({"coded", ops::Coded(ops::kNotFound, "That is not a file that can be downloaded."),
                   "FM_E_NOT_FOUND", "That is not a file that can be downloaded."});
  // A message with a line feed keeps its code but loses its text, falling back to the generic
  // message.
  cases.push_back({"line feed", ops::Coded(ops::kNotFound, "bad\nmessage."), "FM_E_NOT_FOUND", generic});
  cases.push_back({"unknown code", ops::Coded("FM_E_MADE_UP", "x."), "FM_E_INTERNAL", generic});
  cases.push_back({"plain", error::Error::Plain("service: boom"), "FM_E_INTERNAL", generic});
  // Wrapping with plain context keeps the coded error underneath visible, with its code and
  // message unchanged.
  cases.push_back({"wrapped", ops::Coded(ops::kRace, "r.").Wrap("a").Wrap("b"), "FM_E_RACE", "r."});
  // When coded errors are nested, the outermost one decides both the code and the message.
  cases.push_back({"nested", ops::Coded(ops::kIO, "outer.", ops::Coded(ops::kRace, "inner.")),
                   "FM_E_IO", "outer."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = ops::ClientError(&c.err);
    EXPECT_EQ(code, c.wantCode);
    EXPECT_EQ(message, c.wantMessage);
  }
}

TEST(ExpiryTest, BoundariesAreStrict) {
  // A gap of exactly 432000 between the two arguments is not yet expired; one more second is.
  // UploadExpired follows the same rule with 86400.
  EXPECT_FALSE(ops::TrashExpired(1000, 1000 + 432000));
  EXPECT_TRUE(ops::TrashExpired(999, 1000 + 432000));
  EXPECT_FALSE(ops::UploadExpired(1000, 1000 + 86400));
  EXPECT_TRUE(ops::UploadExpired(999, 1000 + 86400));
}

TEST(DecodeArgsTest, FamiliesDifferAsConfigured) {
  std::string path;
  jsonr::Fields f;
  // The same field set is reused for every case, so only "path" is declared and any other key
  // counts as undeclared.
  f.String("path", &path);
  struct Case {
    std::string_view name, args;
    const ops::ArgsPolicy* policy;
    bool ok;
  };
  // "null" is accepted even under the refusing policy, so only a truly empty string counts as
  // empty. Two concatenated objects pass only under the listing policy.
  const Case cases[] = {
      {"empty, refused", "", &ops::kRefuseEmptyArgs, false},
      {"empty, accepted", "", &ops::kAcceptEmptyArgs, true},
      {"two objects", R"({"path":"a"} {"path":"b"})", &ops::kAcceptEmptyArgs, false},
      {"two objects, listing", R"({"path":"a"} {"path":"b"})", &ops::kListingArgs, true},
      {"undeclared key", R"({"nope":1})", &ops::kAcceptEmptyArgs, false},
      {"null", "null", &ops::kRefuseEmptyArgs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed decode always gives FM_E_BAD_REQUEST, and its message comes from the policy that
    // was applied.
    auto r = ops::DecodeArgs(c.args, f, *c.policy);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Code(), "FM_E_BAD_REQUEST");
      EXPECT_EQ(r.error().Message(), c.policy->message);
    }
  }
}

}  // namespace
