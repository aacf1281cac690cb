/*
 * Tests the etcdb lookups against a passwd and a group file that SetUp writes into a fresh
 * temporary folder and TearDown removes. The files hold deliberate edge cases: a comment line, a
 * line with too few fields, a CRLF line ending, a duplicate name and an empty group member.
 */
#include "etcdb/etcdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

class EtcdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/etcdb-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The second alice line (uid 9) repeats a name, so a lookup must return the first one;
    // short:x:1 has too few fields to be a user.
    std::ofstream(dir_ + "/passwd") << "# comment\n"
                                       "root:x:0:0:root:/root:/bin/bash\n"
                                       "short:x:1\n"
                                       "alice:x:1001:1002:Alice:/home/alice:/bin/sh\r\n"
                                       "alice:x:9:9::/dup:/bin/sh\n";
    std::ofstream(dir_ + "/group") << "root:x:0:\n"
                                      "staff:x:50:alice,,bob\n"
                                      "web:x:60:\n";
  }
  // The files are unlinked first because rmdir only removes an empty folder.
  void TearDown() override {
    ::unlink((dir_ + "/passwd").c_str());
    ::unlink((dir_ + "/group").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(EtcdbTest, FindsTheFirstEntryByExactName) {
  auto u = etcdb::LookupUser("alice", dir_ + "/passwd");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->UID, "1001");
  EXPECT_EQ(u->GID, "1002");
  EXPECT_EQ(u->Home, "/home/alice");
  auto missing = etcdb::LookupUser("alic", dir_ + "/passwd");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "user: unknown user alic");
  // Too few fields, so the line gives no user.
  EXPECT_FALSE(etcdb::LookupUser("short", dir_ + "/passwd"));
}

TEST_F(EtcdbTest, GroupsKeepFileOrderAndMembers) {
  auto groups = etcdb::ReadGroups(dir_ + "/group");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[1].Members, (std::vector<std::string>{"alice", "bob"}));
  auto staff = etcdb::LookupGroup("staff", dir_ + "/group");
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->GID, "50");
  EXPECT_FALSE(etcdb::LookupGroup("nope", dir_ + "/group"));
  EXPECT_FALSE(etcdb::ReadGroups(dir_ + "/missing"));
}

TEST(ParseUint32Test, AcceptsOnlyPlainDecimal) {
  uint32_t v = 0;
  // 4294967295 is the largest uint32_t; one more overflows and is rejected, as are signs, spaces
  // and hex.
  EXPECT_TRUE(etcdb::ParseUint32("4294967295", &v));
  EXPECT_EQ(v, 4294967295u);
  for (std::string_view bad : {"", "4294967296", "-1", "+1", "1 ", "0x10", "6x0"}) {
    EXPECT_FALSE(etcdb::ParseUint32(bad, &v)) << bad;
  }
}

}  // namespace
