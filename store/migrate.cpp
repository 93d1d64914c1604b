// The copy reads the file with SQLite directly and writes through the layer,
// so the server gets exactly the tables and translation the gateway uses.
#include "store/migrate.h"

#include <sqlite3.h>

#include "store/database.h"
#include "store/schema.h"
#include "store/sql.h"
#include "store/sql_quote.h"

namespace brenvik {
namespace {

using schema::Table;

// Each prefix starts one report line and is followed by a file or table name, so every failure
// reads as a single line ending in a newline.
constexpr std::string_view kNotEmpty = "the database already holds rows in ";
constexpr std::string_view kCannotRead = "cannot read ";
constexpr std::string_view kCannotOpen = "cannot open the database server: ";
constexpr std::string_view kRowFailed = "row not written to ";

// The file's value as a literal: numbers as they are, texts quoted.
std::string Literal(sqlite3_stmt* st, int i) {
  // NULL becomes the keyword and integers their decimal text. Every other storage class, REAL and
  // BLOB included, is read as text and quoted, so it reaches the server as a string literal. The
  // length comes from sqlite3_column_bytes rather than strlen, so a zero byte inside a value is
  // kept.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, i));
    default: {
      const unsigned char* text = sqlite3_column_text(st, i);
      return SqlQuote(std::string_view(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
  }
}

// Returns -1 when the count fails or yields no row. A failed count is therefore not 0 either, so
// TargetEmpty stops on it too.
int CountRows(std::string_view table) {
  SQL_Stmt(3, "SELECT COUNT(*) AS N FROM " + std::string(table) + ";");
  SQL_Fetch(0);
  return SQL_ErrorNumber() == 0 && SQL_Eod() == 0 ? SQL_ResColSInt(SQL_ResColNumber("N")) : -1;
}

// Copies one table; false with the reason in `report`.
bool CopyTable(sqlite3* file, const Table& table, std::string& report) {
  sqlite3_stmt* st = nullptr;
  const std::string name(table.name), columns = schema::ColumnList(table);
  // The select and the insert both use ColumnList, so result column i of the file is column i of
  // the insert. Ordering by rowid copies rows in the file's insertion order.
  const std::string select = "SELECT " + columns + " FROM " + name + " ORDER BY rowid;";
  if (sqlite3_prepare_v2(file, select.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    report += std::string(kCannotRead) + name + ": " + sqlite3_errmsg(file) + "\n";
    return false;
  }
  const std::string insert = "INSERT INTO " + name + " (" + columns + ") VALUES (";
  long read = 0;
  int rc = SQLITE_ROW;
  bool ok = true;
  // The loop stops at the first insert the server rejects. `read` is incremented before the check,
  // so the number in the report is the 1-based position of the rejected row.
  while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string statement = insert;
    for (int i = 0; i < sqlite3_column_count(st); ++i) statement += (i > 0 ? ", " : "") + Literal(st, i);
    SQL_Stmt(3, statement + ");");
    ++read;
    ok = SQL_ErrorNumber() == 0;
    if (!ok) report += std::string(kRowFailed) + name + " (" + std::to_string(read) + "): " + SQL_ErrorText() + "\n";
  }
  // If every insert succeeded but sqlite3_step ended with something other than SQLITE_DONE, the
  // file could not be read to its end.
  if (ok && rc != SQLITE_DONE) {
    report += std::string(kCannotRead) + name + ": " + sqlite3_errmsg(file) + "\n";
    ok = false;
  }
  sqlite3_finalize(st);
  // The count runs inside the open transaction, so it sees this copy's own inserts and can be
  // compared with the number read.
  if (ok) report += name + ": " + std::to_string(read) + " read, " +
                    std::to_string(CountRows(table.name)) + " written\n";
  return ok;
}

bool TargetEmpty(std::string& report) {
  for (const Table& table : schema::kTables) {
    if (schema::IsDataTable(table) && CountRows(table.name) != 0) {
      report += std::string(kNotEmpty) + std::string(table.name) + "\n";
      return false;
    }
  }
  return true;
}

bool CopyAll(sqlite3* file, std::string& report) {
  // Every data table must be empty before anything is copied, so rows are never merged into
  // existing ones. JobSlot is not a data table and is neither checked nor copied.
  if (!TargetEmpty(report)) return false;
  // All tables are copied in one transaction. A failure anywhere rolls back every table, leaving
  // the server empty so the migration can run again. Success also requires the COMMIT itself to
  // succeed.
  SQL_Stmt(3, "BEGIN;");
  bool ok = SQL_ErrorNumber() == 0;
  for (const Table& table : schema::kTables)
    if (schema::IsDataTable(table)) ok = ok && CopyTable(file, table, report);
  SQL_Stmt(3, ok ? "COMMIT;" : "ROLLBACK;");
  return ok && SQL_ErrorNumber() == 0;
}

// One hour in milliseconds.
constexpr int kCopyTimeoutMs = 3600000;

}  // namespace

bool MigrateFileToServer(const std::string& file, std::string_view conninfo, std::string& report) {
  report.clear();
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can hand back a handle even when it fails, so the message is taken from that
  // handle and then closed; sqlite3_close_v2 does nothing on null.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    report = std::string(kCannotRead) + file + ": " + sqlite3_errmsg(db) + "\n";
    sqlite3_close_v2(db);
    return false;
  }
  // Here the arguments are ignored and only sqlite3_initialize runs.
  SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0);
  // One copy of a whole greylist, committed at once: no session waits on it.
  SetSqlThreadStatementTimeout(kCopyTimeoutMs);
  bool ok = OpenDatabase("", "", conninfo);
  if (!ok) report = std::string(kCannotOpen) + SQL_ErrorText() + "\n";
  else ok = CopyAll(db, report);
  // The server connection is closed before the file, and both are closed whether the copy
  // succeeded or not.
  SQL_CloseDB();
  sqlite3_close_v2(db);
  return ok;
}

}  // namespace brenvik
