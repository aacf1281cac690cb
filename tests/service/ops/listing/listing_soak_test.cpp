// A folder of more than 250000 names: the listing considers the first 250000, counts them all,
// and still answers one page. Labelled soak: building the folder takes seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>

#include "fspath/token.h"
#include "service/ops/listing/listing.h"
#include "support/temp_tree.h"

namespace {

namespace json = boost::json;

class NoBytes final : public payload::Starter {
 public:
  error::Result<void> StartPayload(const payload::Head&) override {
    return error::Error::Plain("unexpected head");
  }
  error::Result<size_t> Write(std::string_view) override {
    return error::Error::Plain("unexpected bytes");
  }
  std::string TypeName() const override { return "NoBytes"; }
};

TEST(ListingSoakTest, AFolderPastTheCapAnswersOnePage) {
  constexpr int kNames = 250001;
  testsupport::TempTree tree;
  tree.Dir("big");
  // tmpfs when we may mount (root in the test's own mount namespace): far quicker to fill and
  // empty than a disk; the listing does not care which.
  if (::geteuid() == 0) (void)::mount("tmpfs", tree.Abs("big").c_str(), "tmpfs", 0, "mode=0755");
  const int dirFD = ::open(tree.Abs("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFD, 0);
  for (int k = 0; k < kNames; ++k) {
    std::string name(1, 'n');
    name += std::to_string(k);
    const int fd = ::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ::close(dirFD);

  payload::EmptyReader in;
  NoBytes out;
  std::string args = "{\"path\":\"";
  args += fspath::EncodeToken("big");
  args += "\",\"count\":true,\"limit\":1000}";
  for (auto* make : {&listing::NewList, &listing::NewDirs}) {
    auto r = make(tree.Path())->Run(ctx::Context::Background(), args, in, out);
    ASSERT_TRUE(r) << r.error().Text();
    const json::value v = json::parse(*r);
    const auto& page = v.at("page");
    EXPECT_TRUE(page.at("truncated").as_bool());
    EXPECT_EQ(page.at("scanned").as_int64(), kNames);
    EXPECT_TRUE(page.at("more").as_bool());
    EXPECT_EQ(page.at("skipped").as_int64(), 0);
    if (make == &listing::NewList) {
      EXPECT_EQ(page.at("total").as_int64(), 250000);
      EXPECT_EQ(page.at("returned").as_int64(), 1000);
      // Natural order: n0, n1, n2, ... whichever 250000 names the folder yielded first.
      EXPECT_EQ(v.at("entries").as_array()[0].at("display").as_string().subview(0, 1), "n");
    } else {
      EXPECT_EQ(page.at("total").as_int64(), 0);  // no folders among them
      EXPECT_EQ(page.at("returned").as_int64(), 0);
    }
  }
}

}  // namespace
