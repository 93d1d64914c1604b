/*
 * Checks how the store opens its database file and hands it over. BuildConnectionString joins a
 * fixed prefix, the folder and the file name. OpenDatabase creates the four tables in a missing or
 * empty file, refuses a file that is no SQLite database, and does not count a database it cannot
 * write as a connection. HandDatabaseToServiceUser and ProgramRootMayRun decide, when run as root,
 * which files change owner and which program may be run. The fixture starts the SQL layer before
 * each test and closes the database afterwards; the root-only tests are skipped for other users.
 */
#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "store/service_user.h"
#include "store/sql.h"
#include "tests/store/store_test_support.h"

namespace brenvik {
namespace {

using testing_support::ReadFile;
using testing_support::ScratchRoot;
using testing_support::WriteFile;

// The fixed driver settings that every connection string starts with, before the folder name.
constexpr const char* kPrefix =
    "DRIVER=Microsoft Access Driver (*.mdb);UID=admin;UserCommitSync=Yes;Threads=3;SafeTransactions=0;"
    "PageTimeout=5;MaxScanRows=8;MaxBufferSize=2048;FIL=MS Access;DriverId=25;DefaultDir=";

// Runs the statement and collects the first column of every row as text, fetching until SQL_Eod
// reports the end.
std::vector<std::string> Names(const std::string& statement) {
  std::vector<std::string> names;
  SQL_Stmt(3, statement);
  for (SQL_Fetch(0); SQL_Eod() == 0; SQL_Fetch(0)) names.push_back(SQL_ResColText(1));
  return names;
}

// Each case gives the folder and file passed in, then the folder and the joined path expected
// after ";DBQ="; "/home/a" with "/spam.mdb" becomes "/home/a/spam.mdb", and a trailing slash on
// the folder is not doubled.
TEST(BuildConnectionString, FixedPrefixFolderTwiceAndFileName) {
  const std::pair<const char*, const char*> cases[][2] = {
      {{"/opt/brenvik/", "spam.mdb"}, {"/opt/brenvik/", "/opt/brenvik/spam.mdb"}},
      {{"/", "spam.mdb"}, {"/", "/spam.mdb"}},  // the gateway with an empty WorkDir
      {{"/home/a", "/spam.mdb"}, {"/home/a", "/home/a/spam.mdb"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildConnectionString(c[0].first, c[0].second),
              std::string(kPrefix) + c[1].first + ";DBQ=" + c[1].second);
}

class Database : public ::testing::Test {
 protected:
  // Every test starts with the SQL layer set up, and TearDown closes whatever database the test
  // left open.
  void SetUp() override { SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0); }
  void TearDown() override { SQL_CloseDB(); }
  // The path that OpenDatabase builds from root_.path() and "/spam.mdb".
  std::string File() const { return root_.path() + "/spam.mdb"; }
  ScratchRoot root_;
};

// The table list is read from sqlite_master, so it shows exactly what the file holds after each
// open.
TEST_F(Database, MissingOrEmptyFileGetsTheFourTablesAndAForeignSchemaIsKept) {
  const std::vector<std::string> tables{"Liste", "LogTable", "SpamSystem", "Statistik"};
  const std::string list = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;";
  ASSERT_TRUE(OpenDatabase(root_.path(), "/spam.mdb"));
  EXPECT_EQ(Names(list), tables);
  // A new database is switched to write-ahead logging.
  EXPECT_EQ(Names("PRAGMA journal_mode;"), (std::vector<std::string>{"wal"}));
  SQL_Stmt(3, "INSERT INTO SpamSystem (what, Typ) SELECT '@example.com', 1;");
  SQL_CloseDB();
  // The folder with a trailing slash and a file name without one reach the same file as the first
  // open.
  ASSERT_TRUE(OpenDatabase(root_.path() + "/", "spam.mdb"));  // opening again keeps the rows
  EXPECT_EQ(Names("SELECT what FROM SpamSystem WHERE Typ = 1;"), (std::vector<std::string>{"@example.com"}));
  SQL_CloseDB();

  // A zero-length file is treated like a missing one and gets the same four tables.
  WriteFile(root_.path() + "/empty.mdb", "");
  ASSERT_TRUE(OpenDatabase(root_.path(), "/empty.mdb"));
  EXPECT_EQ(Names(list), tables);
  SQL_CloseDB();

  // A file made directly through SQLite with a table of its own holds a schema the store does not
  // know; opening it adds none of the four tables.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_.path() + "/other.mdb").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Mine (x);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(OpenDatabase(root_.path(), "/other.mdb"));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Mine"}));
}

TEST_F(Database, FileThatIsNoDatabaseFailsWithTheTraceAndStaysUntouched) {
  // Text that is no SQLite database, long enough to fill more than one page, so a changed byte
  // anywhere would show.
  const std::string content = "Standard Jet DB\nthis is an old Access file, not SQLite\n" + std::string(5000, 'x');
  const std::string head = "Fehler beim Verbinden mit Datenbank: \r\n";
  WriteFile(File(), content);
  // The trace on stderr is written only while BRENVIK_DEBUG is set, which the second open below
  // relies on.
  setenv("BRENVIK_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenDatabase(root_.path(), "/spam.mdb"));
  std::string trace = ::testing::internal::GetCapturedStderr();
  unsetenv("BRENVIK_DEBUG");
  // rfind with position 0 tests that the trace starts with the head line.
  EXPECT_EQ(trace.rfind(head, 0), 0u) << trace;
  EXPECT_GT(trace.size(), head.size() + 1);  // followed by the error text
  // The failed open leaves the bytes as they were and creates no -wal file next to them.
  EXPECT_EQ(ReadFile(File()), content);
  EXPECT_FALSE(std::filesystem::exists(File() + "-wal"));
  SQL_Stmt(3, "SELECT * FROM Liste;");
  // With no connection, a statement still reports an error number above 1 instead of running.
  EXPECT_GT(SQL_ErrorNumber(), 1);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenDatabase(root_.path() + "/no/such/folder", "/spam.mdb"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the trace is off by default
}

TEST_F(Database, DatabaseThatCannotBeWrittenIsNoConnectionButStaysReadable) {
  // Only root can fork a child that switches to uid 65534 and owns the files.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the open as another user";
  ASSERT_TRUE(OpenDatabase(root_.path(), "/spam.mdb"));
  SQL_Stmt(3, "INSERT INTO SpamSystem (what, Typ) SELECT '@example.com', 1;");
  SQL_CloseDB();
  struct Case {
    mode_t file, folder;  // modes, both owned by the user who opens
  } cases[] = {{0444, 0755}, {0644, 0555}};
  for (const Case& c : cases) {
    // Both the folder and the file go to uid 65534, so the child fails only because of the modes,
    // not because of ownership.
    ASSERT_EQ(chown(root_.path().c_str(), 65534, 65534) | chown(File().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(File().c_str(), c.file) | chmod(root_.path().c_str(), c.folder), 0);
    pid_t pid = fork();
    // The child's exit code tells which step failed: 10 the user switch, 11 an open that
    // succeeded, 12 rows that could not be read, 13 an insert that did not fail.
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      if (OpenDatabase(root_.path(), "/spam.mdb")) _exit(11);
      if (Names("SELECT what FROM SpamSystem WHERE Typ = 1;") != std::vector<std::string>{"@example.com"}) _exit(12);
      SQL_Stmt(3, "INSERT INTO SpamSystem (what, Typ) SELECT '@other.example', 1;");
      _exit(SQL_ErrorNumber() > 1 ? 0 : 13);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.file << " " << WEXITSTATUS(status);
    // Restoring the folder mode lets the next case and the scratch cleanup write in it again.
    chmod(root_.path().c_str(), 0755);
  }
}

// What a root-run tool made or touched goes to the service's user; a link
// planted among the files and a file of another owner stay as they are.
TEST_F(Database, RootMadeFilesGoToTheServiceUserLinksAndOthersStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  // The file is created as root, so everything to hand over starts out owned by uid 0.
  ASSERT_TRUE(OpenDatabase(root_.path(), "/spam.mdb"));  // spam.mdb, -wal and -shm, all root's
  const std::string elsewhere = root_.path() + "/elsewhere";
  WriteFile(elsewhere, "root's own");
  const std::string wal = File() + "-wal", shm = File() + "-shm";
  // The -shm file is replaced by a link to a file of root's, which the handover must neither
  // follow nor change.
  ASSERT_EQ(unlink(shm.c_str()) | symlink(elsewhere.c_str(), shm.c_str()), 0);
  ASSERT_EQ(chown(wal.c_str(), 1, 1), 0);  // another owner's
  // The call returns 1 when it hands the files to the named user and 0 for a user name that does
  // not exist; after it the database belongs to uid 65534.
  EXPECT_EQ(HandDatabaseToServiceUser(root_.path(), "/spam.mdb", "nobody"), 1);
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The last call, lstat on the link, fills st, so the check is that the link itself still belongs
  // to root.
  ASSERT_EQ(stat(elsewhere.c_str(), &st) | lstat(shm.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The -wal file of uid 1 keeps that owner.
  ASSERT_EQ(stat(wal.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(HandDatabaseToServiceUser(root_.path(), "/spam.mdb", "no-such-user-here"), 0);
  SQL_CloseDB();
}

// Root runs the service program only from where no one else can change it:
// not one the service user put into its working folder or a link leads to.
TEST(ProgramRootMayRun, OnlyRootsProgramInFoldersOnlyRootMayChange) {
  // The function is only exercised when run by root.
  if (geteuid() != 0) GTEST_SKIP() << "the check is root's";
  ScratchRoot root;
  // The scratch root itself must allow no one else to write, or no program under it could pass.
  chmod(root.path().c_str(), 0755);
  const std::string safe = root.path() + "/opt", work = root.path() + "/work";
  ASSERT_EQ(mkdir(safe.c_str(), 0755) | mkdir(work.c_str(), 0755), 0);
  WriteFile(safe + "/brenvik", "#!/bin/sh\n");
  ASSERT_EQ(symlink((safe + "/brenvik").c_str(), (work + "/brenvik").c_str()), 0);
  // A link is resolved, and the target's path is what the function returns.
  EXPECT_EQ(ProgramRootMayRun(work + "/brenvik"), safe + "/brenvik");  // the link resolved
  // A path that does not exist comes back unchanged, since there is nothing to run.
  EXPECT_EQ(ProgramRootMayRun(work + "/missing"), work + "/missing");  // nothing to run anyway
  // The folder holding the link now belongs to uid 65534, yet the result does not change, because
  // only the target and its folders are judged.
  ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ProgramRootMayRun(work + "/brenvik"), safe + "/brenvik");  // the target is what runs
  const struct {
    std::function<int()> change;
    const char* what;
  } unsafe[] = {
      {[&] { return chown((safe + "/brenvik").c_str(), 65534, 0); }, "program of another owner"},
      {[&] { return chmod((safe + "/brenvik").c_str(), 0775); }, "program others may write"},
      {[&] { return chmod(safe.c_str(), 0775); }, "folder others may write"},
      {[&] { return chown(safe.c_str(), 65534, 65534); }, "folder of another owner"},
  };
  // Each change alone must make the result empty; the ASSERT afterwards puts owners and modes back
  // before the next change.
  for (const auto& c : unsafe) {
    ASSERT_EQ(c.change(), 0) << c.what;
    EXPECT_EQ(ProgramRootMayRun(work + "/brenvik"), "") << c.what;
    ASSERT_EQ(chown((safe + "/brenvik").c_str(), 0, 0) | chmod((safe + "/brenvik").c_str(), 0755) |
                  chown(safe.c_str(), 0, 0) | chmod(safe.c_str(), 0755),
              0);
  }
  // A program that the service user owns in its own folder is refused.
  WriteFile(work + "/own", "#!/bin/sh\n");  // put there by the service user
  ASSERT_EQ(chown((work + "/own").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ProgramRootMayRun(work + "/own"), "");
}

}  // namespace
}  // namespace brenvik
