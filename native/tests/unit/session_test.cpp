/*
 * Tests the store for the saved session. serialise produces compact JSON with sorted keys and
 * escaped strings. save_session writes that text to session.json in the application directory with
 * mode 0600. load_session returns nothing for any damaged file, and clear_session deletes the
 * file. Each test runs in a temporary home from TempHomeTest, whose environment it can change. The
 * directory is resolved from an absolute XDG_CONFIG_HOME, else from HOME/.config, else from the
 * password database's home. The password-database case is checked in a child process with its own
 * mount namespace.
 */
#include "main/session.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qv::session::SavedSession;
using qv::test::file_mode;
using qv::test::read_file;
using qv::test::write_file;

// Sets the process umask for one test and puts the old one back.
class UmaskScope {
 public:
  // umask returns the previous mask, which is saved for the destructor. The mask is process-wide,
  // so it applies to every thread until it is restored.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Tests build expected paths from home_, which belongs to the TempHomeTest base.
class SessionTest : public qv::test::TempHomeTest {};

TEST(SessionFileBytesTest, CompactSortedEscaped) {
  struct Case {
    SavedSession s;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{"https://api.example", "demo", "tok"},
       R"({"base":"https://api.example","token":"tok","username":"demo"})"},
      {{"", "", ""}, R"({"base":"","token":"","username":""})"},
      {{"b", "say \"hi\"", "t"}, R"({"base":"b","token":"t","username":"say \"hi\""})"},
      {{"b", "back\\slash/and/slash", "t"}, R"({"base":"b","token":"t","username":"back\\slash/and/slash"})"},
      {{"b", "J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x99\x82", "t"},
       "{\"base\":\"b\",\"token\":\"t\",\"username\":\"J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x99\x82\"}"},
      {{"b", std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "t"},
       "{\"base\":\"b\",\"token\":\"t\",\"username\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"}"},
      {{"b", std::string("nul\0x", 5), "t"}, R"({"base":"b","token":"t","username":"nul\u0000x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::session::serialise(c.s), c.bytes);
}

// Asking for the path creates the application directory but not the file.
TEST_F(SessionTest, PathIsInTheApplicationDirectoryWhichIsCreated) {
  auto path = qv::session::session_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), home_.app_dir() / "session.json");
  EXPECT_TRUE(fs::is_directory(home_.app_dir()));
  EXPECT_FALSE(fs::exists(path.value()));
}

// With umask 027, the default 0777 becomes 0750. The config directory and the application
// directory both come out with that mode, so neither gets a fixed mode of its own.
TEST_F(SessionTest, DirectoriesGetTheUmaskedDefaultMode) {
  UmaskScope mask(027);
  ASSERT_TRUE(qv::session::app_dir().ok());
  EXPECT_EQ(file_mode(home_.config_dir()), 0750u);
  EXPECT_EQ(file_mode(home_.app_dir()), 0750u);
}

// Even a load that finds nothing leaves the application directory created and empty.
TEST_F(SessionTest, FirstLoadCreatesAnEmptyDirectoryAndFindsNothing) {
  EXPECT_FALSE(qv::session::load_session().has_value());
  ASSERT_TRUE(fs::is_directory(home_.app_dir()));
  EXPECT_TRUE(fs::is_empty(home_.app_dir()));
}

TEST_F(SessionTest, SaveWritesExactBytesAndLoadReadsThemBack) {
  // The literal is split after \xa9 because otherwise the hex escape would also absorb the
  // following 'e'. Leading and trailing blanks and the inner quotes must survive the round trip.
  const std::string user = "  Ren\xc3\xa9" "e \"R\" ";
  qv::session::save_session("https://api.example/base", user, "t0k/en");
  EXPECT_EQ(read_file(home_.session_file()),
            "{\"base\":\"https://api.example/base\",\"token\":\"t0k/en\",\"username\":\"  Ren\xc3\xa9" "e \\\"R\\\" \"}");
  auto loaded = qv::session::load_session();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->base, "https://api.example/base");
  EXPECT_EQ(loaded->username, user);
  EXPECT_EQ(loaded->token, "t0k/en");
}

// Under umask 0, a default file would be 0666, so 0600 shows the mode is set explicitly rather
// than taken from the umask.
TEST_F(SessionTest, NewFileIsPrivateWhateverTheUmask) {
  UmaskScope mask(0);
  qv::session::save_session("b", "u", "secret");
  EXPECT_EQ(file_mode(home_.session_file()), 0600u);
}

// A file that already exists with 0644 is narrowed to 0600, and its content is fully replaced.
TEST_F(SessionTest, ExistingWiderFileIsBroughtToPrivate) {
  write_file(home_.session_file(), R"({"base":"old","token":"old","username":"old"})");
  fs::permissions(home_.session_file(), fs::perms(0644));
  ASSERT_EQ(file_mode(home_.session_file()), 0644u);
  qv::session::save_session("b", "u", "secret");
  EXPECT_EQ(file_mode(home_.session_file()), 0600u);
  EXPECT_EQ(read_file(home_.session_file()), R"({"base":"b","token":"secret","username":"u"})");
}

// After two saves, session.json is the only entry in the directory.
TEST_F(SessionTest, SaveLeavesNoTemporaryFilesBehind) {
  qv::session::save_session("b", "u", "1");
  qv::session::save_session("b", "u", "2");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_.app_dir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"session.json"});
}

// A torn read is a load that returns nothing or a token that equals neither full text. The writer
// alternates 96 KiB b (even i) and 64 KiB a (odd i) over 400 saves.
TEST_F(SessionTest, ConcurrentLoadNeverSeesAPartialFile) {
  // Long texts make a write in place take long enough to be caught half done.
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  qv::session::save_session("base", "u", a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) qv::session::save_session("base", "u", i % 2 ? a : b);
    stop = true;
  });
  int loads = 0;
  int torn = 0;
  // Reads run until the writer finishes; loads > 0 proves at least one read overlapped the writes.
  while (!stop) {
    auto s = qv::session::load_session();
    ++loads;
    if (!s || (s->token != a && s->token != b)) ++torn;
  }
  writer.join();
  EXPECT_GT(loads, 0);
  EXPECT_EQ(torn, 0) << "of " << loads << " loads";
}

// A single top-level object holding three strings is required. Invalid UTF-8 is rejected even
// after the object, and so is a second value that follows it.
TEST_F(SessionTest, DamagedFilesAreNoSession) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"truncated", R"({"base":"b","token":"t","username":"u")"},
      {"not UTF-8", "{\"base\":\"b\",\"token\":\"t\xff\",\"username\":\"u\"}"},
      {"not UTF-8 outside the strings", "{\"base\":\"b\",\"token\":\"t\",\"username\":\"u\"}\xff"},
      {"an array", R"([{"base":"b","token":"t","username":"u"}])"},
      {"a string", R"("b")"},
      {"null", "null"},
      {"token a number", R"({"base":"b","token":5,"username":"u"})"},
      {"username null", R"({"base":"b","token":"t","username":null})"},
      {"base missing", R"({"token":"t","username":"u"})"},
      {"two values", R"({"base":"b","token":"t","username":"u"} {})"},
  };
  for (const auto& [what, bytes] : cases) {
    write_file(home_.session_file(), bytes);
    EXPECT_FALSE(qv::session::load_session().has_value()) << what;
    EXPECT_TRUE(fs::exists(home_.session_file())) << what << ": a load never deletes";
  }
}

// Surrounding blanks, any key order and unknown members are accepted. Empty strings count as a
// valid session.
TEST_F(SessionTest, ExtraMembersAndEmptyTextsAreAccepted) {
  write_file(home_.session_file(), R"( {"username":"u","extra":[1,2],"token":"t","base":"b","z":null} )");
  auto extra = qv::session::load_session();
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->base, "b");
  EXPECT_EQ(extra->username, "u");
  EXPECT_EQ(extra->token, "t");

  write_file(home_.session_file(), R"({"base":"","token":"","username":""})");
  auto empty = qv::session::load_session();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->base, "");
  EXPECT_EQ(empty->username, "");
  EXPECT_EQ(empty->token, "");
}

// Clearing when no file exists is a no-op. After a clear, a load finds nothing.
TEST_F(SessionTest, ClearDeletesTheFileAndIgnoresAMissingOne) {
  qv::session::clear_session();
  EXPECT_FALSE(fs::exists(home_.session_file()));
  qv::session::save_session("b", "u", "t");
  ASSERT_TRUE(fs::exists(home_.session_file()));
  qv::session::clear_session();
  EXPECT_FALSE(fs::exists(home_.session_file()));
  EXPECT_FALSE(qv::session::load_session().has_value());
}

// A relative XDG_CONFIG_HOME is ignored, and the path is built from HOME/.config instead.
TEST_F(SessionTest, RelativeXdgConfigHomeFallsBackToHomeConfig) {
  home_.set_env("XDG_CONFIG_HOME", "relative/config");
  auto path = qv::session::session_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), home_.home() / ".config" / "quorbit-vpn" / "session.json");
}

TEST_F(SessionTest, AbsoluteXdgConfigHomeIsUsed) {
  const fs::path elsewhere = home_.root() / "xdg";
  home_.set_env("XDG_CONFIG_HOME", elsewhere.string());
  qv::session::save_session("b", "u", "t");
  EXPECT_TRUE(fs::exists(elsewhere / "quorbit-vpn" / "session.json"));
  EXPECT_FALSE(fs::exists(home_.session_file()));
}

// A regular file used as a path component gives ENOTDIR. Errors are reported as the system text
// followed by "(os error N)".
TEST_F(SessionTest, DirectoryErrorCarriesTheSystemText) {
  write_file(home_.root() / "plain-file", "x");
  home_.set_env("XDG_CONFIG_HOME", (home_.root() / "plain-file" / "config").string());
  auto dir = qv::session::app_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Not a directory (os error 20)");
  auto path = qv::session::session_path();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Not a directory (os error 20)");
  // Every operation stays silent.
  EXPECT_FALSE(qv::session::load_session().has_value());
  qv::session::save_session("b", "u", "t");
  qv::session::clear_session();
}

// An application path that already exists as a regular file is reported as EEXIST rather than
// replaced.
TEST_F(SessionTest, ExistingApplicationPathThatIsAFileIsAnError) {
  write_file(home_.app_dir(), "not a directory");
  auto dir = qv::session::app_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "File exists (os error 17)");
}

TEST_F(SessionTest, EmptyHomeUsesThePasswordDatabase) {
  // The password database's home is the real one; the check runs in a child with a
  // private mount namespace and an empty file system over that home, so nothing is
  // created outside the test's own directories.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // getpwuid gives the home from the password database, which is independent of the HOME variable.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path pw_home = pw->pw_dir;
  ASSERT_FALSE(pw_home.empty());
  // With the temporary directory inside that home, the child's own temporary home
  // lies under what its empty file system hides.
  std::optional<qv::test::TempDir> tmp_in_home;
  try {
    // TempDir creates ".qv-tmp…" under pw_home and throws std::system_error if it cannot.
    tmp_in_home.emplace(".qv-tmp", pw_home);
    home_.set_env("TMPDIR", tmp_in_home->path().string());
  } catch (const std::system_error&) {
    // A home this user cannot write to holds no temporary directory either.
  }
  // An empty HOME together with an unset XDG_CONFIG_HOME leaves the password database as the only
  // source.
  home_.set_env("HOME", "");
  home_.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EXIT(
      {
        // The child runs this test afresh, with a temporary home and directory of its
        // own, and ends without tearing them down; they go first, while they can
        // still be seen.
        std::error_code ignored;
        fs::remove_all(home_.root(), ignored);
        if (tmp_in_home) fs::remove_all(tmp_in_home->path(), ignored);
        const int status = [&] {
          // Exit codes 2 to 4 name the setup step that failed, 5 a wrong path, and 6 a directory
          // that was not created. With the mounts made MS_PRIVATE, the tmpfs over the home stays
          // inside this child's namespace.
          if (::unshare(CLONE_NEWNS) != 0) return 2;
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
          if (::mount("tmpfs", pw_home.c_str(), "tmpfs", 0, nullptr) != 0) return 4;
          auto path = qv::session::session_path();
          if (!path.ok() || path.value() != pw_home / ".config" / "quorbit-vpn" / "session.json") return 5;
          return fs::is_directory(pw_home / ".config" / "quorbit-vpn") ? 0 : 6;
        }();
        _exit(status);
      },
      ::testing::ExitedWithCode(0), "");
  // The child ran in that directory and removed what it made there, so the parent expects it to be
  // empty.
  if (tmp_in_home) {
    EXPECT_TRUE(fs::is_empty(tmp_in_home->path())) << "the child left its temporary home behind";
  }
}

}  // namespace
