/*
 * Tests the capability module against an independent oracle that derives the key with HKDF-SHA256,
 * signs with HMAC-SHA256 through OpenSSL, and encodes with unpadded base64url. signSegments
 * assembles tokens as prefix.payload.signature. payloadWith builds payloads from baseFields and
 * edits a single field, so each table case breaks one rule. Table tests cover every payload rule,
 * the clock window, the order in which checks run, and the wire format. expectError compares the
 * kind and the whole error text, and confirms that the key material never appears in a text. Other
 * tests pin the minter's exact bytes, the key label, the constructors' refusals and KeyMaterial's
 * wipe.
 */
#include "capability/capability.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// This material is 46 bytes, above the 32-byte minimum that NewVerifier enforces. expectError
// searches every error text for it.
constexpr std::string_view kMaterial = "0123456789abcdef0123456789abcdef-test-material";
// The host every test verifier is built for; the base payload names the same host.
constexpr std::string_view kHost = "fm.test";
constexpr int64_t kIat = 1787504239;  // 2026-08-23T16:57:19Z
// A 60-second lifetime, inside the 120-second ceiling that the lifetime cases probe.
constexpr int64_t kExp = kIat + 60;   // 2026-08-23T16:58:19Z

// Converts whole Unix seconds into the time point passed to Verify as its now.
system_clock::time_point at(int64_t unixSeconds) {
  return system_clock::time_point(seconds(unixSeconds));
}

// --- An independent minting oracle: RFC 5869 and RFC 4648 written out with OpenSSL primitives,
// --- sharing no code with the module.

std::string hmacSHA256(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int len = 0;
  // HMAC writes the tag and stores its length (32 for SHA-256) in len, and that length sizes the
  // returned string.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Extract, then expand. An empty salt stands for 32 zero bytes, giving the PRK. Each block is
// HMAC(PRK, previous block + info + counter), with the counter starting at 1 and the first
// previous block empty. Blocks are appended until length bytes are reached, then the result is cut
// to length.
std::string oracleHKDF(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  const std::string prk = hmacSHA256(salt.empty() ? std::string(32, '\0') : std::string(salt), ikm);
  std::string okm, t;
  for (unsigned char i = 1; okm.size() < length; ++i) {
    t = hmacSHA256(prk, t + std::string(info) + static_cast<char>(i));
    okm += t;
  }
  return okm.substr(0, length);
}

std::string oracleBase64URL(std::string_view bytes) {
  // EVP_EncodeBlock writes padded standard base64 and a trailing NUL, so the buffer holds 4
  // characters per started 3-byte group plus one. Example: 32 bytes give 44 characters with one
  // '=', which leaves 43 after trimming.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The result is cut to the count EVP_EncodeBlock returns, which drops the NUL. The loops below
  // then strip the padding and switch to the URL alphabet.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string oracleKey(std::string_view material = kMaterial) {
  // The verification key is 32 bytes of HKDF over the material, with an empty salt and the fixed
  // 20-byte label as info.
  return oracleHKDF(material, "", "ovkfm1 capability v1", 32);
}

// A token whose first two segments are `prefix` and `payloadSegment` as given, signed correctly.
std::string signSegments(std::string_view prefix, std::string_view payloadSegment,
                         std::string_view material = kMaterial) {
  // The signature covers the first two segments joined by a dot, exactly as they appear in the
  // token. This lets tests sign a payload segment that is not valid base64url or JSON and still
  // reach the later checks.
  const std::string signedPart = std::string(prefix) + "." + std::string(payloadSegment);
  return signedPart + "." + oracleBase64URL(hmacSHA256(oracleKey(material), signedPart));
}

std::string oracleToken(std::string_view payloadJSON, std::string_view material = kMaterial) {
  // The payload JSON is base64url-encoded under the "ovkfm1" prefix and then signed.
  return signSegments("ovkfm1", oracleBase64URL(payloadJSON), material);
}

// The payload's fields in table order, as raw JSON values; a case edits one of them.
struct Field {
  std::string key;
  std::string value;
};
std::vector<Field> baseFields() {
  // The fields are in the order EncodePayload writes them, which MinterTest compares byte for
  // byte. "opr" is absent because the base payload has no operator, and an empty operator is left
  // out of the encoding.
  return {{"v", "1"},
          {"jti", R"("j-1")"},
          {"iat", std::to_string(kIat)},
          {"exp", std::to_string(kExp)},
          {"host", R"("fm.test")"},
          {"sub", R"("alice")"},
          {"uid", "60001"},
          {"gid", "60001"},
          {"del", "0"},
          {"root", R"("/home/alice")"},
          {"ops", R"(["list","stat"])"}};
}

// The base payload with `key` set to `value` (added at the end when new, removed when `value` is
// empty).
std::string payloadWith(std::string_view key = {}, std::string_view value = {}) {
  // Only the first field named key is edited. A new key is appended after "ops", and an empty key
  // yields the base payload unchanged.
  std::vector<Field> fields = baseFields();
  bool found = false;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->key != key) continue;
    found = true;
    if (value.empty()) {
      fields.erase(it);
    } else {
      it->value = value;
    }
    break;
  }
  if (!found && !key.empty()) fields.push_back({std::string(key), std::string(value)});
  std::string out = "{";
  for (const Field& f : fields) {
    // A comma precedes every field but the first; the first is recognised because out then holds
    // only the opening brace.
    if (out.size() > 1) out += ',';
    out += '"' + f.key + "\":" + f.value;
  }
  return out + "}";
}

capability::Verifier testVerifier(std::string_view material = kMaterial) {
  auto v = capability::NewVerifier(material, kHost);
  // A construction failure is recorded through ADD_FAILURE with its error text.
  if (!v) ADD_FAILURE() << v.error().Text();
  return std::move(*v);
}

// --- The oracle itself against RFC 5869's test case 3 (empty salt, empty info).
TEST(CapabilityOracleTest, HKDFMatchesRFC5869TestCase3) {
  // The input is 22 bytes of 0x0b, with empty salt and info, and 42 bytes are requested; kWant is
  // that test case's expected output.
  const std::string okm = oracleHKDF(std::string(22, '\x0b'), "", "", 42);
  static constexpr unsigned char kWant[] = {
      0x8d, 0xa4, 0xe7, 0x75, 0xa5, 0x63, 0xc1, 0x8f, 0x71, 0x5f, 0x80, 0x2a, 0x06, 0x3c,
      0x5a, 0x31, 0xb8, 0xa1, 0x1f, 0x5c, 0x5e, 0xe1, 0x87, 0x9e, 0xc3, 0x45, 0x4e, 0x5f,
      0x3c, 0x73, 0x8d, 0x2d, 0x9d, 0x20, 0x13, 0x95, 0xfa, 0xa4, 0xb6, 0x1a, 0x96, 0xc8};
  EXPECT_EQ(okm, std::string(reinterpret_cast<const char*>(kWant), sizeof kWant));
}

TEST(VerifierTest, AcceptsTheOraclesTokenAndReturnsEveryField) {
  // The gid differs from the uid, and del and opr are set, so each field is shown to travel on its
  // own; the requested op, stat, is in the list.
  const std::string json =
      R"({"v":1,"jti":"j-1","iat":1787504239,"exp":1787504299,"host":"fm.test","sub":"alice",)"
      R"("uid":60001,"gid":60002,"del":7,"opr":"support:bob","root":"/home/alice",)"
      R"("ops":["list","stat"]})";
  auto got = testVerifier().Verify(oracleToken(json), at(kIat), "stat");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Version, 1);
  EXPECT_EQ(got->ID, "j-1");
  EXPECT_EQ(got->Host, "fm.test");
  EXPECT_EQ(got->IssuedAt.time_since_epoch().count(), kIat);
  EXPECT_EQ(got->ExpiresAt.time_since_epoch().count(), kExp);
  EXPECT_EQ(got->Subject, "alice");
  EXPECT_EQ(got->UID, 60001);
  EXPECT_EQ(got->GID, 60002);
  EXPECT_EQ(got->DelegateID, 7);
  EXPECT_EQ(got->Root, "/home/alice");
  EXPECT_EQ(got->Ops, (std::vector<std::string>{"list", "stat"}));
  EXPECT_EQ(got->Operator, "support:bob");
}

TEST(MinterTest, MintsExactlyTheOraclesBytes) {
  // Operator and DelegateID are left at their defaults here, so the encoding must equal the base
  // payload exactly, and the minted token must equal the oracle's token byte for byte.
  capability::Capability c;
  c.Version = 1;
  c.ID = "j-1";
  c.Host = "fm.test";
  c.IssuedAt = std::chrono::sys_seconds(seconds(kIat));
  c.ExpiresAt = std::chrono::sys_seconds(seconds(kExp));
  c.Subject = "alice";
  c.UID = 60001;
  c.GID = 60001;
  c.Root = "/home/alice";
  c.Ops = {"list", "stat"};
  const std::string want = payloadWith();
  EXPECT_EQ(capability::EncodePayload(c), want);
  auto minter = capability::NewMinter(kMaterial);
  ASSERT_TRUE(minter.has_value()) << minter.error().Text();
  EXPECT_EQ(minter->Mint(c), oracleToken(want));

  c.Operator = "ops <desk> & co";
  const std::string withOperator = capability::EncodePayload(c);
  EXPECT_NE(withOperator.find(R"("del":0,"opr":"ops \u003cdesk\u003e \u0026 co","root")"),
            std::string::npos)
      << withOperator;
  auto got = testVerifier().Verify(minter->Mint(c), at(kIat), "list");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Operator, "ops <desk> & co");
}

struct PayloadCase {
  std::string_view name;
  std::string_view key;    // the field to change; empty: the base payload
  std::string_view value;  // its raw JSON; empty: the field is removed
  int64_t nowOffset;       // seconds from iat
  std::string_view op;
  std::string_view wantKind;  // empty: must verify
  std::string_view wantText;  // the whole error text (a prefix when it ends in "*")
};

// Quoted JSON strings: 64 and 65 'o' characters for the two sides of the operator ceiling, and 40
// 'h' characters for a host long enough to be cut when it is quoted in an error.
constexpr std::string_view kOpr64 = R"("oooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo")";
constexpr std::string_view kOpr65 = R"("ooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo")";
constexpr std::string_view kHost40 = R"("hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh")";

// The base lifetime is 60 s. The clock cases show a tolerance: iat - 2 and exp + 1 still verify,
// while iat - 3 and exp + 2 do not. The lifetime ceiling is inclusive: an exp of iat + 120
// verifies and iat + 121 is refused. "lifetime spanning int64" sets iat to the smallest int64, so
// the span to exp does not fit in int64, and the expected text pins the ttl that is reported. A
// null op entry is reported as the unknown operation "". A null operator counts as absent.
constexpr PayloadCase kPayloadCases[] = {
    {"base payload", "", "", 0, "list", "", ""},
    {"unknown key", "x", "1", 0, "list", capability::kMalformed,
     R"(capability: malformed: payload is not the expected JSON: json: unknown field "x")"},
    {"wrong type", "uid", R"("60001")", 0, "list", capability::kMalformed,
     "capability: malformed: payload is not the expected JSON: json: cannot unmarshal string into "
     "field uid of type int64"},
    {"fractional number", "iat", "1.5", 0, "list", capability::kMalformed,
     "capability: malformed: payload is not the expected JSON: *"},
    {"version 2", "v", "2", 0, "list", capability::kUnsupportedVersion,
     "capability: unsupported version: payload version 2"},
    {"version missing", "v", "", 0, "list", capability::kUnsupportedVersion,
     "capability: unsupported version: payload version 0"},
    {"other host", "host", R"("fm.other")", 0, "list", capability::kWrongHost,
     R"(capability: minted for another host: minted for "fm.other")"},
    {"long host is cut", "host", kHost40, 0, "list", capability::kWrongHost,
     R"(capability: minted for another host: minted for "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh...")"},
    {"host differs in case", "host", R"("FM.test")", 0, "list", capability::kWrongHost,
     R"(capability: minted for another host: minted for "FM.test")"},
    {"empty subject", "sub", R"("")", 0, "list", capability::kUnusableIdentity,
     "capability: unusable identity: empty subject"},
    {"uid 0", "uid", "0", 0, "list", capability::kUnusableIdentity,
     "capability: unusable identity: refusing privileged uid/gid 0/60001"},
    {"negative gid", "gid", "-1", 0, "list", capability::kUnusableIdentity,
     "capability: unusable identity: refusing privileged uid/gid 60001/-1"},
    {"negative delegate", "del", "-1", 0, "list", capability::kUnusableIdentity,
     "capability: unusable identity: negative delegate id"},
    {"operator null is omitted", "opr", "null", 0, "list", "", ""},
    {"empty operator", "opr", R"("")", 0, "list", capability::kMalformed,
     "capability: malformed: operator attribution is present but empty (a mint with no operator "
     "must omit the field)"},
    {"operator of 64 bytes", "opr", kOpr64, 0, "list", "", ""},
    {"operator of 65 bytes", "opr", kOpr65, 0, "list", capability::kMalformed,
     "capability: malformed: operator attribution is 65 bytes, over the 64 ceiling"},
    {"operator with a control byte", "opr", R"("a\u0001b")", 0, "list", capability::kMalformed,
     "capability: malformed: operator attribution contains a control byte"},
    {"operator with DEL", "opr", R"("a\u007f")", 0, "list", capability::kMalformed,
     "capability: malformed: operator attribution contains a control byte"},
    {"operator above ASCII", "opr", R"("Zoë")", 0, "list", "", ""},
    {"empty root", "root", R"("")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: empty"},
    {"filesystem root", "root", R"("/")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: the filesystem root"},
    {"relative root", "root", R"("home/alice")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: not absolute"},
    {"trailing slash", "root", R"("/home/alice/")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: trailing slash"},
    {"NUL in root", "root", R"("/home/al\u0000ice")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: NUL byte"},
    {"dot-dot in root", "root", R"("/home/../etc")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: not canonical"},
    {"final dot in root", "root", R"("/home/.")", 0, "list", capability::kUnusableHomeRoot,
     "capability: unusable home root: not canonical"},
    {"double slash is left for later", "root", R"("/home//alice")", 0, "list", "", ""},
    {"dots inside a name", "root", R"("/home/..alice")", 0, "list", "", ""},
    {"unsorted ops", "ops", R"(["stat","list"])", 0, "list", capability::kMalformed,
     "capability: malformed: operations are not sorted and unique"},
    {"duplicate ops", "ops", R"(["list","list"])", 0, "list", capability::kMalformed,
     "capability: malformed: operations are not sorted and unique"},
    {"unknown op", "ops", R"(["list","nope"])", 0, "list", capability::kMalformed,
     R"(capability: malformed: unknown operation "nope")"},
    {"order is checked before a later unknown op", "ops", R"(["stat","list","nope"])", 0, "list",
     capability::kMalformed, "capability: malformed: operations are not sorted and unique"},
    {"null op", "ops", R"(["list",null])", 0, "list", capability::kMalformed,
     R"(capability: malformed: unknown operation "")"},
    {"empty op list", "ops", "[]", 0, "list", capability::kMalformed,
     "capability: malformed: empty operation set"},
    {"ops missing", "ops", "", 0, "list", capability::kMalformed,
     "capability: malformed: empty operation set"},
    {"iat equals exp", "exp", "1787504239", 0, "list", capability::kMalformed,
     "capability: malformed: exp is not after iat"},
    {"exp before iat", "exp", "1787504238", 0, "list", capability::kMalformed,
     "capability: malformed: exp is not after iat"},
    {"lifetime 120 s", "exp", "1787504359", 0, "list", "", ""},
    {"lifetime 121 s", "exp", "1787504360", 0, "list", capability::kMalformed,
     "capability: malformed: ttl 2m1s exceeds the 2m0s ceiling"},
    {"lifetime one hour", "exp", "1787507839", 0, "list", capability::kMalformed,
     "capability: malformed: ttl 1h0m0s exceeds the 2m0s ceiling"},
    {"lifetime spanning int64", "iat", "-9223372036854775808", 0, "list", capability::kMalformed,
     "capability: malformed: ttl 2562047788511744h28m27s exceeds the 2m0s ceiling"},
    {"now = iat - 2", "", "", -2, "list", "", ""},
    {"now = iat - 3", "", "", -3, "list", capability::kNotYetValid,
     "capability: not yet valid: issued at 2026-08-23T16:57:19Z"},
    {"now = exp + 1", "", "", 61, "list", "", ""},
    {"now = exp + 2", "", "", 62, "list", capability::kExpired,
     "capability: expired: expired at 2026-08-23T16:58:19Z"},
    {"op outside the token", "ops", R"(["list"])", 0, "stat", capability::kOutOfScope,
     R"(capability: operation not in scope: "stat" not in [list])"},
    {"unknown requested op", "", "", 0, "sudo", capability::kOutOfScope,
     R"(capability: operation not in scope: caller required unknown operation "sudo")"},
    {"empty requested op", "", "", 0, "", capability::kOutOfScope,
     R"(capability: operation not in scope: caller required unknown operation "")"},
};

// The kind is checked with Is. The text must match exactly, or, when the pattern ends in '*', as a
// prefix of what comes before the star.
void expectError(const error::Error& e, std::string_view kind, std::string_view text) {
  EXPECT_TRUE(e.Is(kind)) << "kind " << e.Kind() << ": " << e.Text();
  if (text.ends_with('*')) {
    EXPECT_TRUE(e.Text().starts_with(text.substr(0, text.size() - 1))) << e.Text();
  } else {
    EXPECT_EQ(e.Text(), text);
  }
  EXPECT_EQ(e.Text().find(kMaterial), std::string::npos);
}

TEST(VerifierTest, ChecksEveryPayloadField) {
  // One verifier serves every case. An empty key uses the base payload, and now is iat shifted by
  // the case's offset.
  const capability::Verifier verifier = testVerifier();
  for (const PayloadCase& c : kPayloadCases) {
    SCOPED_TRACE(c.name);
    const std::string json = c.key.empty() ? payloadWith() : payloadWith(c.key, c.value);
    auto got = verifier.Verify(oracleToken(json), at(kIat + c.nowOffset), c.op);
    if (c.wantKind.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text() << "\n" << json;
      continue;
    }
    // An ASSERT inside the loop ends the whole test at the first case that wrongly verifies.
    ASSERT_FALSE(got.has_value()) << json;
    expectError(got.error(), c.wantKind, c.wantText);
  }
}

// The window edges hold to the nanosecond. One nanosecond before iat - 2 is already not yet valid.
// Any instant before exp + 2 still verifies, and exp + 2 itself is expired.
TEST(VerifierTest, ComparesTheClockToTheSecond) {
  const capability::Verifier verifier = testVerifier();
  const auto token = oracleToken(payloadWith());
  using std::chrono::nanoseconds;
  struct Case {
    std::string_view name;
    system_clock::time_point now;
    std::string_view wantKind;
  };
  const Case cases[] = {
      {"a nanosecond before iat - 2", at(kIat - 2) - nanoseconds(1), capability::kNotYetValid},
      {"just before exp + 2", at(kExp + 2) - nanoseconds(1), ""},
      {"exactly exp + 2", at(kExp + 2), capability::kExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifier.Verify(token, c.now, "list");
    if (c.wantKind.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(c.wantKind)) << got.error().Text();
    }
  }
}

TEST(VerifierTest, ChecksRunInTheirOrder) {
  // Each payload breaks two rules; the earlier check must be the one reported.
  struct Case {
    std::string_view name;
    std::string json;
    std::string_view wantKind;
  };
  const std::string late = R"(,"iat":1,"exp":2,"ops":[],"root":"x")";
  // Each payload breaks two rules, and the earlier check must be the one reported. For example,
  // "host before identity" names a foreign host and has uid 0, and must be reported as the wrong
  // host. The last case passes every field check, and its times then fail, because exp is absent
  // and so not after iat.
  const Case cases[] = {
      {"unknown key before version", R"({"v":2,"zz":1})", capability::kMalformed},
      {"version before host", R"({"v":2,"host":"x"})", capability::kUnsupportedVersion},
      {"host before identity", R"({"v":1,"host":"x","uid":0})", capability::kWrongHost},
      {"identity before root", R"({"v":1,"host":"fm.test","sub":"a","uid":0,"root":""})",
       capability::kUnusableIdentity},
      {"operator before root",
       R"({"v":1,"host":"fm.test","sub":"a","uid":1,"gid":1,"opr":"","root":""})",
       capability::kMalformed},
      {"root before ops",
       R"({"v":1,"host":"fm.test","sub":"a","uid":1,"gid":1,"root":"","ops":["x"]})",
       capability::kUnusableHomeRoot},
      {"times after the fields",
       R"({"v":1,"host":"fm.test","sub":"a","uid":1,"gid":1,"root":"/h","ops":["list"],"iat":5})",
       capability::kMalformed},
  };
  const capability::Verifier verifier = testVerifier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifier.Verify(oracleToken(c.json), at(kIat), "list");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(c.wantKind)) << got.error().Text();
  }
  // A token that has expired and is out of scope is reported expired.
  auto got = verifier.Verify(oracleToken(payloadWith()), at(kExp + 10), "zip");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(capability::kExpired)) << got.error().Text();
}

// The token with one segment replaced.
std::string replaceSegment(const std::string& token, int index, std::string_view with) {
  // Splits at the first two dots, so any later dot stays inside the signature segment; index 0, 1
  // or 2 picks the prefix, payload or signature.
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.find('.', dot1 + 1);
  std::string parts[3] = {token.substr(0, dot1), token.substr(dot1 + 1, dot2 - dot1 - 1),
                          token.substr(dot2 + 1)};
  parts[index] = with;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// A correctly signed token of exactly `length` bytes, padded through its "jti".
std::string tokenOfLength(size_t length) {
  // The jti grows by one 'j' at a time. Base64url length rises by one or two characters per added
  // byte, so a length that gets skipped returns an empty string.
  std::string jti;
  for (;;) {
    std::string token = oracleToken(payloadWith("jti", "\"" + jti + "\""));
    if (token.size() == length) return token;
    if (token.size() > length) return {};
    jti += 'j';
  }
}

TEST(VerifierTest, ChecksTheWireFormat) {
  const std::string good = oracleToken(payloadWith());
  const std::string payloadSegment = oracleBase64URL(payloadWith());
  const std::string signature = good.substr(good.rfind('.') + 1);
  std::string flipped = good;
  // Position 10 lies inside the payload segment, after "ovkfm1." (7 characters). The token stays
  // well formed but its signed bytes change.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Prefix 6 + dot + 4045 + dot + a 43-character signature makes exactly 4096 bytes. 4045
  // characters is not a valid unpadded base64url length (4045 mod 4 is 1), so the length check
  // passes and payload decoding fails.
  std::string padded4096 = signSegments("ovkfm1", std::string(4045, 'A'));
  std::string stdAlphabetSig = signature;
  // '+' belongs only to the standard base64 alphabet.
  stdAlphabetSig[0] = '+';
  std::string lowBitsSig = signature;  // 43 characters carry 258 bits: the last 2 must be zero
  // For a 32-byte signature the last character's value is a multiple of 4. The next character in
  // the alphabet, such as B after A, therefore sets a low bit and keeps the length.
  lowBitsSig.back() = lowBitsSig.back() == 'A' ? 'B' : static_cast<char>(lowBitsSig.back() + 1);

  struct Case {
    std::string name;
    std::string token;
    std::string_view wantKind;  // empty: must verify
    std::string wantText;
  };
  // The checks run in this order: total length (4096 allowed, 4097 not), segment count, prefix,
  // base64url form of the signature, signature length and value, then the payload's base64url form
  // and JSON. "garbage payload" shows that the signature is checked before the payload is decoded.
  // A padded payload segment that is correctly signed fails only at decoding. Trailing white space
  // after the JSON object is accepted; any other trailing data is not.
  const Case cases[] = {
      {"empty token", "", capability::kMalformed, "capability: malformed: length 0"},
      {"4097 bytes, otherwise valid", tokenOfLength(4097), capability::kMalformed,
       "capability: malformed: length 4097"},
      {"4095 bytes", tokenOfLength(4095), "", ""},
      {"4096 bytes pass the length check", padded4096, capability::kMalformed,
       "capability: malformed: payload is not base64url"},
      {"four segments", good + ".x", capability::kMalformed, "capability: malformed: 4 segments"},
      {"one segment", "ovkfm1", capability::kMalformed, "capability: malformed: 1 segments"},
      {"other prefix", replaceSegment(good, 0, "ovkfm2"), capability::kUnsupportedVersion,
       R"(capability: unsupported version: wire prefix "ovkfm2")"},
      {"40-character prefix is cut", replaceSegment(good, 0, std::string(40, 'p')),
       capability::kUnsupportedVersion,
       R"(capability: unsupported version: wire prefix "pppppppppppppppppppppppppppppppp...")"},
      {"empty payload", replaceSegment(good, 1, ""), capability::kMalformed,
       "capability: malformed: empty payload"},
      {"padded signature", good + "=", capability::kMalformed,
       "capability: malformed: signature is not base64url"},
      {"standard alphabet in signature", replaceSegment(good, 2, stdAlphabetSig),
       capability::kMalformed, "capability: malformed: signature is not base64url"},
      {"signature with stray low bits", replaceSegment(good, 2, lowBitsSig),
       capability::kMalformed, "capability: malformed: signature is not base64url"},
      {"signature of 31 bytes", replaceSegment(good, 2, oracleBase64URL(std::string(31, 's'))),
       capability::kSignature, "capability: signature does not verify: signature is 31 bytes, want 32"},
      {"empty signature", replaceSegment(good, 2, ""), capability::kSignature,
       "capability: signature does not verify: signature is 0 bytes, want 32"},
      {"payload altered after signing", flipped, capability::kSignature,
       "capability: signature does not verify"},
      {"garbage payload is caught by the signature first", replaceSegment(good, 1, "!!!"),
       capability::kSignature, "capability: signature does not verify"},
      {"signed under another key", oracleToken(payloadWith(), "another key of at least 32 bytes!!"),
       capability::kSignature, "capability: signature does not verify"},
      {"padded payload", signSegments("ovkfm1", payloadSegment + "="), capability::kMalformed,
       "capability: malformed: payload is not base64url"},
      {"payload not JSON", signSegments("ovkfm1", oracleBase64URL("hello")), capability::kMalformed,
       "capability: malformed: payload is not the expected JSON: *"},
      {"payload is an array", signSegments("ovkfm1", oracleBase64URL("[1]")),
       capability::kMalformed,
       "capability: malformed: payload is not the expected JSON: json: cannot unmarshal array "
       "into an object"},
      {"trailing data", oracleToken(payloadWith() + " x"), capability::kMalformed,
       "capability: malformed: trailing data after the payload"},
      {"a second object", oracleToken(payloadWith() + "{}"), capability::kMalformed,
       "capability: malformed: trailing data after the payload"},
      {"trailing white space", oracleToken(payloadWith() + " \r\n\t"), "", ""},
  };
  // Confirms the length arithmetic behind padded4096 before any case is verified.
  ASSERT_EQ(padded4096.size(), 4096u);
  const capability::Verifier verifier = testVerifier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifier.Verify(c.token, at(kIat), "list");
    if (c.wantKind.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    expectError(got.error(), c.wantKind, c.wantText);
  }
}

TEST(VerifierTest, DerivesTheSameKeyAsThePanel) {
  // The label is part of the contract with the panel: exactly these 20 bytes.
  EXPECT_EQ(capability::kKeyLabel.size(), 20u);
  auto minter = capability::NewMinter(kMaterial);
  ASSERT_TRUE(minter.has_value());
  const std::string json = payloadWith();
  // MintPayload signs the given JSON as it is, so for the same bytes it must produce exactly the
  // oracle's token.
  EXPECT_EQ(minter->MintPayload(json), oracleToken(json));
}

TEST(NewVerifierTest, RefusesShortMaterialAndEmptyHost) {
  // The 31-byte material is one byte short of the minimum, and it must not appear in the error. A
  // 32-byte material is accepted, and NewMinter refuses 31 bytes as the verifier does.
  const std::string material31(31, 'k');
  auto shortMaterial = capability::NewVerifier(material31, kHost);
  ASSERT_FALSE(shortMaterial.has_value());
  EXPECT_EQ(shortMaterial.error().Text(), "capability: key material is 31 bytes, need at least 32");
  EXPECT_EQ(shortMaterial.error().Text().find(material31), std::string::npos);
  auto noHost = capability::NewVerifier(kMaterial, "");
  ASSERT_FALSE(noHost.has_value());
  EXPECT_EQ(noHost.error().Text(), "capability: host must not be empty");
  EXPECT_TRUE(capability::NewVerifier(std::string(32, 'k'), kHost).has_value());
  EXPECT_FALSE(capability::NewMinter(material31).has_value());
}

TEST(KeyMaterialTest, WipeForgetsTheBytes) {
  // After a move the source reports size 0. Wipe then leaves the destination empty, with an empty
  // view.
  capability::KeyMaterial m(kMaterial);
  EXPECT_EQ(m.View(), kMaterial);
  capability::KeyMaterial moved(std::move(m));
  EXPECT_EQ(moved.View(), kMaterial);
  EXPECT_EQ(m.Size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  moved.Wipe();
  EXPECT_EQ(moved.Size(), 0u);
  EXPECT_TRUE(moved.View().empty());
}

}  // namespace
