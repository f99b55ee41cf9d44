/*
 * Runs the file helpers against real files in a temporary directory and checks the outcome with
 * lstat, directory listings and plain streams as well as with the helpers themselves. Each test
 * makes its own TempDir, so no files pass from one test to the next. Content mostly goes in
 * through write_file_atomic and comes back through read_trusted_file. A refusal on grounds of
 * trust is expected as UntrustedFileError and other failures as SafeFileError. Cases that need
 * another user's file run only as root, because chown does.
 */
#include "solvane/foundation/safe_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using solvane::testing::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Opens with a plain stream, which follows links and applies none of read_trusted_file's checks. A
// file that cannot be opened gives an empty string.
std::string slurp_following_links(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// lstat reports on a link itself, not on what it points to, which the link tests rely on. A failed
// call is recorded with its path, and the test goes on.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Counts direct entries, hidden ones included, so a leftover temporary file shows up whatever its
// name; "." and ".." are not counted.
std::size_t entries_in(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SafeFile, DirectoriesAreCreatedPrivatelyAndFilesWrittenWithTheGivenMode) {
  TempDir tmp;
  // One call has to make three levels, and the trailing slash must not matter.
  ensure_private_dir(tmp.file("a/b/c/"));
  ensure_private_dir(tmp.file("a/b/c"));  // already there: fine
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(lstat_of(tmp.file(dir)).st_mode)) << dir;
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so 0700
    // must match exactly, for the parents too.
    EXPECT_EQ(lstat_of(tmp.file(dir)).st_mode & 07777, 0700u) << dir;
  }

  const auto path = tmp.file("a/b/c/state");
  const struct {
    std::string content;
    mode_t mode;
  } writes[] = {
      {"a longer first content\n", 0600},
      {"short", 0644},  // nothing of the longer content may survive
      {"", 0600},       // empty, yet present
  };
  // The order matters, since each round replaces the file of the one before: 23 bytes, then 5,
  // then none. The mode goes from 0600 to 0644 and back, so it must come from the argument and not
  // from the replaced file.
  for (const auto& w : writes) {
    write_file_atomic(path, w.content, w.mode);
    // Comparing with an optional keeps an empty file, which holds "", apart from a missing one,
    // which is nullopt.
    EXPECT_EQ(read_trusted_file(path), std::optional<std::string>(w.content));
    EXPECT_EQ(lstat_of(path).st_mode & 07777, w.mode);
  }
  EXPECT_EQ(entries_in(tmp.file("a/b/c")), 1u) << "no temporary file left behind";
}

TEST(SafeFile, AMissingFileIsNoValueAndNothingToRemove) {
  TempDir tmp;
  // The second path lacks its parent directory too, and that must count as absent rather than as
  // an error.
  for (const auto& path : {tmp.file("absent"), tmp.file("no-dir/absent")}) {
    EXPECT_EQ(read_trusted_file(path), std::nullopt) << path;
    EXPECT_FALSE(remove_regular_file(path)) << path;
  }
}

TEST(SafeFile, FilesOthersCouldHavePlantedOrChangedAreRefused) {
  TempDir tmp;
  const auto good = tmp.file("good");
  write_file_atomic(good, "trusted", 0600);
  // Shows that the original is accepted, so each refusal below comes from the one property that
  // was changed.
  ASSERT_EQ(read_trusted_file(good), "trusted");

  struct Case {
    std::string path;
    const char* reason;
  };
  std::vector<Case> cases;
  // The extra bits are added to those the copy already has: group_write turns 0600 into 0620.
  const auto add_copy = [&](const char* name, fs::perms extra, const char* reason) {
    fs::copy_file(good, tmp.file(name));
    fs::permissions(tmp.file(name), extra, fs::perm_options::add);
    cases.push_back({tmp.file(name), reason});
  };
  // The link points to the accepted file, so only the link itself can be the ground for refusal.
  fs::create_symlink(good, tmp.file("link"));
  cases.push_back({tmp.file("link"), "is a symbolic link"});
  add_copy("group-writable", fs::perms::group_write, "is writable by group or others");
  add_copy("world-writable", fs::perms::others_write, "is writable by group or others");
  fs::create_directory(tmp.file("dir"));
  cases.push_back({tmp.file("dir"), "is not a regular file"});
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would stall
  // the test here.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);  // opening must not hang either
  cases.push_back({tmp.file("fifo"), "is not a regular file"});
  if (::geteuid() == 0) {
    // No bits are added, so the owner is the only difference from the accepted file.
    add_copy("foreign", fs::perms::none, "belongs to another user");
    ASSERT_EQ(::chown(tmp.file("foreign").c_str(), 65534, 65534), 0);
  }

  for (const auto& c : cases) {
    try {
      read_trusted_file(c.path);
      ADD_FAILURE() << c.path << " was trusted";
    } catch (const UntrustedFileError& e) {
      EXPECT_EQ(e.path(), c.path);
      EXPECT_THAT(e.what(), AllOf(HasSubstr(c.path), HasSubstr(c.reason)));
    }
  }
}

TEST(SafeFile, WritingReplacesALinkInPlaceAndNeverWritesThroughIt) {
  TempDir tmp;
  const auto target = tmp.file("target");
  write_file_atomic(target, "victim", 0644);
  for (const auto& [link, pointee] : {std::pair{tmp.file("to-file"), target},
                                      std::pair{tmp.file("dangling"), tmp.file("would-be-created")}}) {
    // The link must exist before the write; the first leads to a real file, the second to nothing.
    fs::create_symlink(pointee, link);
    write_file_atomic(link, "ours", 0600);
    // Because lstat does not follow links, a regular file here means the link itself was replaced.
    EXPECT_TRUE(S_ISREG(lstat_of(link).st_mode)) << link;
    EXPECT_EQ(read_trusted_file(link), "ours");
  }
  EXPECT_EQ(slurp_following_links(target), "victim");
  // The mode is checked as well as the content: a write through the link could have left 0600
  // here.
  EXPECT_EQ(lstat_of(target).st_mode & 07777, 0644u);
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(tmp.file("would-be-created")));
}

TEST(SafeFile, OnlyRegularFilesAreRemoved) {
  TempDir tmp;
  const auto target = tmp.file("target");
  write_file_atomic(target, "keep", 0600);
  fs::create_symlink(target, tmp.file("link"));
  fs::create_symlink(tmp.file("absent"), tmp.file("dangling"));
  fs::create_directory(tmp.file("dir"));
  for (const char* name : {"link", "dangling", "dir"}) {
    EXPECT_FALSE(remove_regular_file(tmp.file(name))) << name;
    // symlink_status looks at the entry itself; a plain exists(path) would be false for the
    // dangling link even though it is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp.file(name)))) << name;
  }
  EXPECT_EQ(read_trusted_file(target), "keep");

  EXPECT_TRUE(remove_regular_file(target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(tmp.file("link"))) << "the link to it stays, dangling";
}

// Setting aside never replaces a file and moves a link itself, not what it
// points to; once every name is taken it fails, naming the file.
TEST(SafeFile, SettingAsideNeverReplacesAFile) {
  TempDir tmp;
  const auto path = tmp.file("house.json");
  // Nine rounds use up nine names: the first gives house.json.old, the next house.json.old-2, and
  // the last house.json.old-9.
  for (int n = 1; n <= 9; ++n) {
    write_file_atomic(path, std::to_string(n), 0600);
    const std::string aside = set_aside_file(path, ".old");
    EXPECT_EQ(aside, n == 1 ? path + ".old" : fmt::format("{}.old-{}", path, n));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_trusted_file(aside), std::to_string(n));
  }
  // With all nine names taken, the tenth attempt must throw and leave the file where it was.
  write_file_atomic(path, "10", 0600);
  EXPECT_THROW(set_aside_file(path, ".old"), SafeFileError);
  EXPECT_EQ(read_trusted_file(path), "10");

  const auto target = tmp.file("target");
  write_file_atomic(target, "keep", 0600);
  fs::create_symlink(target, tmp.file("link"));
  EXPECT_EQ(set_aside_file(tmp.file("link"), ".old"), tmp.file("link.old"));
  EXPECT_TRUE(fs::is_symlink(tmp.file("link.old")));
  EXPECT_EQ(read_trusted_file(target), "keep");
}

// A lock file is held by one open of it at a time, in this process or
// another, until that closes; never through a link.
TEST(SafeFile, ALockFileIsHeldByOneAtATime) {
  TempDir tmp;
  const auto path = tmp.file("house.lock");
  OwnedFd first;
  OwnedFd second;
  ASSERT_TRUE(try_lock_file(path, first));
  EXPECT_EQ(lstat_of(path).st_mode & 0777, 0600u);
  // A lock held elsewhere is an ordinary false, not an exception, even when both opens are in one
  // process.
  EXPECT_FALSE(try_lock_file(path, second));
  EXPECT_LT(second.get(), 0);
  // Closing the descriptor is what releases the lock, so the next attempt succeeds.
  first.reset();
  EXPECT_TRUE(try_lock_file(path, second));
  fs::create_symlink(path, tmp.file("link.lock"));
  OwnedFd through_link;
  // second still holds the lock, so following the link would find it taken; the exception shows
  // that the link is refused instead.
  EXPECT_THROW(try_lock_file(tmp.file("link.lock"), through_link), UntrustedFileError);
}

TEST(SafeFile, AReplacementIsSeenWholeAndReadersOfTheOldFileKeepIt) {
  TempDir tmp;
  const auto path = tmp.file("cache");
  write_file_atomic(path, "old content", 0600);
  // Opened before the replacement, this stream keeps the old inode in use. Its number therefore
  // cannot be given to the new file, which makes the inode comparison below reliable.
  std::ifstream old_reader(path);
  const auto old_inode = lstat_of(path).st_ino;

  write_file_atomic(path, "new", 0600);
  EXPECT_NE(lstat_of(path).st_ino, old_inode) << "a new file, not the old one rewritten";
  std::ostringstream seen;
  seen << old_reader.rdbuf();
  EXPECT_EQ(seen.str(), "old content");
  EXPECT_EQ(read_trusted_file(path), "new");

  // Another file of ours moved over it between write and read: its content is read.
  write_file_atomic(tmp.file("other"), "moved in", 0600);
  fs::rename(tmp.file("other"), path);
  EXPECT_EQ(read_trusted_file(path), "moved in");
}

TEST(SafeFile, PrivateDirectoriesAreOursAloneAllTheWayDown) {
  TempDir tmp;
  // Permissions are set in a second step because the umask can remove bits from a newly created
  // directory.
  const auto make = [&](const char* name, fs::perms perms) {
    fs::create_directory(tmp.file(name));
    fs::permissions(tmp.file(name), perms);
    return tmp.file(name);
  };
  const auto own = make("own", fs::perms::owner_all);
  const auto open = make("open", fs::perms::all);
  const auto sticky = make("sticky", fs::perms::all | fs::perms::sticky_bit);
  make("open/inner", fs::perms::owner_all);
  make("sticky/inner", fs::perms::owner_all);
  fs::create_directory_symlink(own, tmp.file("link"));
  fs::create_directory_symlink(open, tmp.file("link-to-open"));
  // Stays empty unless running as root, and the loop skips the case with an empty path.
  std::string foreign;
  if (::geteuid() == 0) {
    foreign = make("foreign", fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  // An empty refused means the path must be accepted, with exists as the result; otherwise exists
  // is not looked at. The directory named may be a parent: open/inner is refused because of open.
  // A link as the last part is refused itself, while link-to-open/inner is refused for the
  // directory the link leads to.
  const struct {
    std::string path;
    bool exists;
    std::string refused;  // the directory named in the refusal
    const char* reason;
  } cases[] = {
      {own, true, "", ""},
      {tmp.file("own/missing"), false, "", ""},
      {tmp.file("sticky/inner"), true, "", ""},  // others cannot swap what is ours under a sticky directory
      {open, true, open, "writable by group or others"},
      {sticky, true, sticky, "writable by group or others"},
      {tmp.file("open/inner"), true, open, "writable by group or others"},
      {tmp.file("open/missing"), false, open, "writable by group or others"},
      {tmp.file("link"), true, tmp.file("link"), "symbolic link"},
      {tmp.file("link-to-open/inner"), true, open, "writable by group or others"},
      {foreign, true, foreign, "another user"},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) continue;  // not root: no other user's directory to make
    try {
      EXPECT_EQ(check_private_dir(c.path), c.exists) << c.path;
      EXPECT_TRUE(c.refused.empty()) << c.path << " was trusted";
    } catch (const UntrustedFileError& e) {
      // If an acceptable path is refused, refused is empty and this comparison fails.
      EXPECT_EQ(e.path(), c.refused) << c.path;
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.path;
    }
  }
}

TEST(SafeFile, FailuresNameThePathAndLeaveNoTemporaryFile) {
  TempDir tmp;
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the cases run.
  std::ofstream(tmp.file("plain")) << "x";
  fs::create_directory(tmp.file("dir"));

  const struct {
    std::function<void()> act;
    std::string path;
    const char* reason;
  } cases[] = {
      {[&] { write_file_atomic(tmp.file("no-dir/f"), "x"); }, tmp.file("no-dir/f"), "cannot create a temporary file"},
      {[&] { write_file_atomic(tmp.file("dir"), "x"); }, tmp.file("dir"), "cannot be written"},
      {[&] { ensure_private_dir(tmp.file("plain")); }, tmp.file("plain"), "is not a directory"},
      {[&] { ensure_private_dir(tmp.file("plain/sub")); }, tmp.file("plain/sub"), "Not a directory"},
  };
  for (const auto& c : cases) {
    try {
      c.act();
      ADD_FAILURE() << c.path << ": no error";
    } catch (const UntrustedFileError& e) {
      // This handler comes first so that a refusal is reported as the wrong kind of error even if
      // its type derives from SafeFileError.
      ADD_FAILURE() << "not a matter of trust: " << e.what();
    } catch (const SafeFileError& e) {
      EXPECT_EQ(e.path(), c.path);
      EXPECT_THAT(e.what(), AllOf(HasSubstr(c.path), HasSubstr(c.reason)));
    }
  }
  EXPECT_EQ(entries_in(tmp.path().string()), 2u) << "only plain and dir";
  EXPECT_TRUE(fs::is_directory(tmp.file("dir")));
}

}  // namespace
}  // namespace solvane
