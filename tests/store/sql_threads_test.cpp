#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/sql.h"
#include "tests/store/store_test_support.h"
#include "tests/support/pg_server.h"

namespace brenvik {
namespace {

// Each thread's own rows, statements, fetches and errors; a mixed-up result
// shows as a row of another thread or a wrong count.
int Worker(int id, int rounds) {
  const std::string tag = "'10.0.0." + std::to_string(id) + "'";
  int faults = 0;
  for (int i = 0; i < rounds; ++i) {
    SQL_Stmt(3, "INSERT INTO Liste (Email, WieOft, IpAdresse, LastEdit, FirstMail) SELECT 'T" + std::to_string(id) +
                    "-" + std::to_string(i) + "@X.DE', 1, " + tag + ",'08.12.2026 07:00:00','08.12.2026 07:00:00';");
    faults += SQL_ErrorNumber() != 0;
    if (id % 2 == 0) {
      SQL_Stmt(3, "SELECT * FROM NoSuchTable;");  // errors stay with this thread
      faults += SQL_ErrorNumber() <= 1;
    }
    SQL_Stmt(3, "SELECT Email, IpAdresse FROM Liste WHERE IpAdresse = " + tag + ";");
    faults += SQL_ErrorNumber() != 0;
    int seen = 0;
    for (SQL_Fetch(0); SQL_Eod() == 0; SQL_Fetch(0)) {
      ++seen;
      std::this_thread::yield();  // give other threads a chance to interleave
      faults += "'" + SQL_ResColText(SQL_ResColNumber("ipadresse")) + "'" != tag;
      faults += SQL_ResColText(SQL_ResColNumber("EMAIL")).rfind("T" + std::to_string(id) + "-", 0) != 0;
    }
    faults += seen != i + 1;
  }
  return faults;
}

// On the file all threads share one connection; on the server they borrow
// from the pool, several statements running at once.
void RunThreads() {
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id)
    threads.emplace_back([id, &faults] { faults += Worker(id, kRounds); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  SQL_Stmt(3, "SELECT COUNT(WieOft) AS W FROM LISTE;");
  SQL_Fetch(0);
  EXPECT_EQ(SQL_ResColSInt(SQL_ResColNumber("W")), kThreads * kRounds);
  SQL_Shutdown();
}

TEST(SqlThreads, ConcurrentStatementsAndFetchesNeverMix) {
  testing_support::ScratchRoot root;
  SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0);
  ASSERT_TRUE(OpenDatabase(root.path(), "/spam.mdb"));
  RunThreads();
}

// What `statement` on `file` gives in its first column, read as another
// program does, beside the gateway's connection.
std::string ReadAsAnotherProgram(const std::string& file, const char* statement) {
  sqlite3* db = nullptr;
  std::string text = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    text = "no row";
    if (sqlite3_prepare_v2(db, statement, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return text;
}

// Commits of eight threads pass checkpoints of the log, which run beside
// the statements: the rows reach the file itself while it is still open,
// every one of them intact, and closing leaves no log behind.
TEST(SqlThreads, CheckpointsBesideConcurrentWritesKeepEveryRowAndLeaveNoLog) {
  // Each row a page of its own: about 10,000 pages of log, two checkpoints
  // due and too few for the statements' lock to wait for one.
  constexpr int kThreads = 8, kRows = 250;
  testing_support::ScratchRoot root;
  const std::string file = root.path() + "/spam.mdb";
  SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0);
  ASSERT_TRUE(OpenDatabase(root.path(), "/spam.mdb"));
  const auto empty = std::filesystem::file_size(file);
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id)
    threads.emplace_back([id, &faults] {
      const std::string filler(3000, 'x');
      for (int i = 0; i < kRows; ++i) {
        SQL_Stmt(3, "INSERT INTO Liste (Email, WieOft, IpAdresse) SELECT 'C" + std::to_string(id) + "-" +
                        std::to_string(i) + "@X.DE', 1, '" + filler + "';");
        faults += SQL_ErrorNumber() != 0;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(std::filesystem::file_size(file), empty + 1000000);  // copied while open
  EXPECT_EQ(ReadAsAnotherProgram(file, "SELECT count(*) FROM Liste WHERE length(IpAdresse) = 3000;"),
            std::to_string(kThreads * kRows));
  EXPECT_EQ(ReadAsAnotherProgram(file, "PRAGMA integrity_check;"), "ok");
  SQL_CloseDB();
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  SQL_Shutdown();
}

TEST(SqlThreads, ConcurrentStatementsOnTheServerNeverMix) {
  auto& server = testing_support::PgServer::Shared();
  if (!server.available()) GTEST_SKIP() << server.why();
  SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0);
  ASSERT_TRUE(OpenDatabase("", "", server.CreateDatabase())) << SQL_ErrorText();
  RunThreads();
}

}  // namespace
}  // namespace brenvik
