// The helpers every package's tests share: the log capture and the
// temporary folder.
#include "pkg/base/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> AttrTexts(const std::vector<Attr>& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a.key + "=" + a.value.String());
  return out;
}

TEST(LogCapture, KeepsEachRecordWithTheLoggersAttributesGroupAndContext) {
  LogCapture cap;
  Context ctx;
  auto log = cap.Logger().With("user", "alice").WithGroup("tx");
  log.InfoContext(ctx, "sent", "method", "INVITE");
  cap.Logger().Debug("plain");

  auto all = cap.Entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, Level::Info);
  EXPECT_EQ(all[0].message, "sent");
  EXPECT_EQ(AttrTexts(all[0].attrs), (std::vector<std::string>{"user=alice", "method=INVITE"}));
  EXPECT_EQ(AttrTexts(all[0].fixed), (std::vector<std::string>{"user=alice"}));
  EXPECT_EQ(AttrTexts(all[0].record.attrs), (std::vector<std::string>{"method=INVITE"}));
  EXPECT_EQ(all[0].group, "tx");
  EXPECT_EQ(all[0].context, &ctx);
  EXPECT_EQ(all[0].Attr("method"), "INVITE");
  EXPECT_EQ(all[0].Attr("absent"), "");
  EXPECT_EQ(all[1].level, Level::Debug);
  EXPECT_EQ(all[1].group, "");
  EXPECT_EQ(all[1].context, nullptr);

  EXPECT_EQ(cap.Count("sent"), 1u);
  EXPECT_EQ(cap.Count(Level::Debug), 1u);
  EXPECT_EQ(cap.Attr("sent", "user"), "alice");
  EXPECT_EQ(cap.Attr("never", "user"), "");
  LogCapture copy = cap;  // copies share the records
  copy.Clear();
  EXPECT_TRUE(cap.Entries().empty());
}

TEST(LogCapture, ReportsLevelsBelowItsMinimumDisabledButKeepsWhatItIsHanded) {
  LogCapture cap(Level::Info);
  EXPECT_FALSE(cap.Logger().Enabled(Level::Debug));
  EXPECT_TRUE(cap.Logger().Enabled(Level::Info));
  cap.Logger().Debug("filtered by the logger");
  EXPECT_EQ(cap.Entries().size(), 0u);
  Record r;
  r.level = Level::Debug;
  r.message = "handed in past the check";
  cap.Handler()->Handle(nullptr, r);
  EXPECT_EQ(cap.Count("handed in past the check"), 1u);
}

TEST(LogCapture, WaitsForLinesLoggedOnAnotherThread) {
  LogCapture cap;
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) cap.Logger().Info("tick", "n", i);
    cap.Logger().Warn("done");
  });
  EXPECT_TRUE(cap.WaitCount("tick", 3));
  EXPECT_TRUE(cap.WaitFor("done"));
  EXPECT_TRUE(cap.WaitFor(
      [](const std::vector<LogCapture::Entry>& all) { return !all.empty() && all.back().level == Level::Warn; }));
  t.join();
  // A line that never comes: false once the time is up.
  EXPECT_FALSE(cap.WaitFor("never", 20ms));
  EXPECT_FALSE(cap.WaitCount("tick", 4, 20ms));
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TempDir, AFreshFolderRemovedWithTheObjectUnlessKept) {
  std::string gone, kept;
  {
    TempDir a("calvox-tempdir"), b("calvox-tempdir");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_EQ(std::filesystem::path(a.path()).filename().string().rfind("calvox-tempdir-", 0), 0u) << a.path();
    std::string file = a.Write("notes.txt", "hello\n");
    EXPECT_EQ(file, a.File("notes.txt"));
    EXPECT_EQ(FileText(file), "hello\n");
    gone = a.path();
    b.Keep();
    kept = b.path();
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  std::filesystem::remove_all(kept);

  // A moved-from folder removes nothing; the new owner removes it.
  std::string moved;
  {
    TempDir a;
    TempDir b(std::move(a));
    moved = b.path();
    EXPECT_TRUE(a.path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(moved));
}

}  // namespace
}  // namespace base
