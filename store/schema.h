#pragma once
// The database's one description: its tables, their columns with what each
// holds, and their indexes. The file's and the server's DDL, the
// migration's column lists, the translator's date and key columns and its
// insert rule are all derived from it, so that the two engines cannot drift
// apart: a column added here is in both engines' new databases, in the
// copy, and typed. Existing files and servers are never altered to match
// (only the citext conversion below does): a change here needs its own
// conversion, or the databases users already hold stop working.
//
// Considered and rejected:
// - a DDL text per engine, kept side by side: the way it was; the texts,
//   the migration and the translator each had their own copy to forget.
// - one DDL text, translated for the server as statements are: the engines
//   differ in more than the dialect (NOCASE columns against indexes on
//   upper(col COLLATE "C"), a unique index on the server only), and the
//   translator would have to read DDL, which no statement needs.
// - reading the schema back from the engine (sqlite_master,
//   information_schema): the program would then trust whatever tables a
//   file or server happens to hold.
// - generating a header from a data file at build time: a second language
//   and a build step for five tables; constexpr C++ is checked by the
//   compiler the code already uses.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "store/ascii_case.h"

namespace brenvik::schema {

// What a column holds, whatever each engine calls it.
enum class Type {
  Text,        // bytes as stored
  NoCaseText,  // a key, compared without case in ASCII letters only
  Integer,     // a whole number
  DateTime,    // a time to the second
  Date,        // a day
};

// Which engines have a table or index.
enum class Engines { Both, ServerOnly };

// A column's part in its table beyond its type.
enum class Role {
  Plain,
  PrimaryKey,  // unique and never NULL
  Stamped,     // the server's time when the row is inserted
};

struct Column {
  std::string_view name;    // as the statements spell it
  Type type;                // what it holds
  Role role = Role::Plain;  // key or default, if any
};

struct Table {
  std::string_view name;             // as the statements spell it
  std::span<const Column> columns;   // in their order in the table
  Engines engines = Engines::Both;   // Both: the data every program reads and writes
};

struct Index {
  std::string_view name;                      // the index's name in both engines
  std::string_view table;                     // the table it is on
  std::array<std::string_view, 2> columns;    // its columns in order; unused ones empty
  Engines engines = Engines::Both;            // where it exists
  bool unique_on_server = false;              // one row per key where several gateways insert at once
};

// SpamSystem: accepted mail domains (Typ 1) and relay addresses (Typ 2).
inline constexpr Column kSpamSystemColumns[] = {{"what", Type::NoCaseText}, {"Typ", Type::Integer}};
// Liste: the greylist (one row per sender key) and the whitelist ("@domain").
inline constexpr Column kListeColumns[] = {
    {"Email", Type::NoCaseText}, {"WieOft", Type::Integer},     {"IpAdresse", Type::Text},
    {"LastEdit", Type::DateTime}, {"FirstMail", Type::DateTime}, {"SecondMail", Type::DateTime},
    {"SenderBadMail", Type::Integer}};
// LogTable: the decision log.
inline constexpr Column kLogTableColumns[] = {
    {"Email", Type::NoCaseText}, {"Logtext", Type::Text}, {"Ip", Type::Text}, {"Timestmp", Type::DateTime}};
// Statistik: purged senders counted per day.
inline constexpr Column kStatistikColumns[] = {{"SpamCount", Type::Integer}, {"SpamDate", Type::Date}};
// JobSlot: the hourly and nightly jobs that several gateways on one server
// share, each claimed once; kept a week.
inline constexpr Column kJobSlotColumns[] = {{"Slot", Type::Text, Role::PrimaryKey},
                                             {"Claimed", Type::DateTime, Role::Stamped}};

// In the order they are created and copied.
inline constexpr Table kTables[] = {
    {"SpamSystem", kSpamSystemColumns},
    {"Liste", kListeColumns},
    {"LogTable", kLogTableColumns},
    {"Statistik", kStatistikColumns},
    {"JobSlot", kJobSlotColumns, Engines::ServerOnly},
};

inline constexpr Index kIndexes[] = {
    {"ListeEmail", "Liste", {"Email"}, Engines::Both, true},
    {"ListePurge", "Liste", {"WieOft", "LastEdit"}},
    {"SpamSystemTyp", "SpamSystem", {"Typ"}},
    {"SpamSystemWhat", "SpamSystem", {"what"}, Engines::ServerOnly},
    {"StatistikDate", "Statistik", {"SpamDate"}},
};

// A NoCaseText column on the server is compared as upper(col COLLATE "C"),
// which folds ASCII letters only whatever the database's locale; its
// indexes are built on the same expression, so statements must write it so.
inline constexpr std::string_view kServerFoldOpen = "upper(";
inline constexpr std::string_view kServerFoldClose = " COLLATE \"C\")";

// The data tables: on both engines, read and written by every program, copied by the migration.
constexpr bool IsDataTable(const Table& table) { return table.engines == Engines::Both; }
constexpr bool IsDateTyped(const Column& c) { return c.type == Type::DateTime || c.type == Type::Date; }
constexpr bool IsNoCase(const Column& c) { return c.type == Type::NoCaseText; }

// How many columns of the data tables `pick` takes.
constexpr std::size_t CountDataColumns(bool (*pick)(const Column&)) {
  std::size_t n = 0;
  for (const Table& table : kTables)
    for (const Column& column : table.columns)
      if (IsDataTable(table) && pick(column)) ++n;
  return n;
}

// The names of those columns, in table order (a name may repeat).
template <std::size_t N>
constexpr std::array<std::string_view, N> DataColumnNames(bool (*pick)(const Column&)) {
  std::array<std::string_view, N> names{};
  std::size_t n = 0;
  for (const Table& table : kTables)
    for (const Column& column : table.columns)
      if (IsDataTable(table) && pick(column)) names[n++] = column.name;
  return names;
}

// True when `table` (any case) has a unique index on the server: an insert
// of a key already there must then do nothing rather than fail.
constexpr bool UniqueOnServer(std::string_view table) {
  for (const Index& index : kIndexes)
    if (index.unique_on_server && SameIgnoringCase(index.table, table)) return true;
  return false;
}

// "what, Typ": a table's columns as an INSERT or SELECT lists them.
std::string ColumnList(const Table& table);

// The file's DDL: every data table and its file indexes, IF NOT EXISTS.
std::string FileDdl();
// The server's DDL of the data tables and their indexes, run once in an
// empty database.
std::string ServerDdl();
// The server-only tables, IF NOT EXISTS: run at every connect.
std::string ServerOnlyDdl();
// "'spamsystem', 'liste', ...": the data tables' names as the server's
// catalog holds them, for a count of which exist.
std::string ServerDataTableNames();

// Databases made by earlier versions used citext for these columns; the
// conversion to today's text columns and folded indexes, and the names of
// the tables that hold them.
std::string ServerFromCitext();
std::string ServerCitextTableNames();

}  // namespace brenvik::schema
