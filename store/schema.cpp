// Each engine's DDL written out from the one description in schema.h.
#include "store/schema.h"

namespace brenvik::schema {
namespace {

enum class Engine { File, Server };

// The file stores dates as ISO text, readable with sqlite3; NOCASE folds
// ASCII letters only, as the server's folded compare does.
std::string_view FileType(Type type) {
  switch (type) {
    case Type::NoCaseText: return "TEXT COLLATE NOCASE";
    case Type::Integer: return "INTEGER";
    case Type::Text:
    case Type::DateTime:
    case Type::Date: break;
  }
  return "TEXT";
}

std::string_view ServerType(Type type) {
  switch (type) {
    case Type::Integer: return "integer";
    case Type::DateTime: return "timestamp(0)";
    case Type::Date: return "date";
    case Type::Text:
    case Type::NoCaseText: break;
  }
  return "text";
}

std::string_view ServerRole(Role role) {
  switch (role) {
    case Role::PrimaryKey: return " PRIMARY KEY";
    case Role::Stamped: return " DEFAULT now()";
    case Role::Plain: break;
  }
  return "";
}

// The file's tables are only the data tables, and a stamp would be the
// server's clock: neither role has a meaning there.
constexpr bool FileColumnsArePlain() {
  for (const Table& table : kTables)
    for (const Column& column : table.columns)
      if (IsDataTable(table) && column.role != Role::Plain) return false;
  return true;
}
static_assert(FileColumnsArePlain(), "a data table's column has a role the file cannot hold");

constexpr const Table* FindTable(std::string_view name) {
  for (const Table& table : kTables)
    if (table.name == name) return &table;
  return nullptr;
}

constexpr const Column* FindColumn(std::string_view table, std::string_view column) {
  const Table* t = FindTable(table);
  if (t != nullptr)
    for (const Column& c : t->columns)
      if (c.name == column) return &c;
  return nullptr;
}

// Names only, no pointers: GCC's UBSan instrumentation cannot compare
// pointers in a constant expression.
constexpr bool HasColumn(std::string_view table, std::string_view column) {
  for (const Table& t : kTables)
    if (t.name == table)
      for (const Column& c : t.columns)
        if (c.name == column) return true;
  return false;
}

// A misspelt name would first fail when a new database is made.
constexpr bool IndexesNameTheirColumns() {
  for (const Index& index : kIndexes) {
    if (index.columns[0].empty()) return false;
    for (const std::string_view& column : index.columns)
      if (!column.empty() && !HasColumn(index.table, column)) return false;
  }
  return true;
}
static_assert(IndexesNameTheirColumns(), "an index names a table or column the description does not have");

bool IsNoCaseColumn(std::string_view table, std::string_view column) {
  const Column* c = FindColumn(table, column);
  return c != nullptr && IsNoCase(*c);
}

std::string CreateTable(const Table& table, Engine engine, bool if_not_exists) {
  std::string ddl = "CREATE TABLE ";
  if (if_not_exists) ddl += "IF NOT EXISTS ";
  ddl += std::string(table.name) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    ddl += std::string(i > 0 ? ", " : "") + std::string(c.name) + " ";
    ddl += engine == Engine::File ? FileType(c.type) : ServerType(c.type);
    if (engine == Engine::Server) ddl += ServerRole(c.role);
  }
  return ddl + ");";
}

// The file's NOCASE column carries its folding into the index; on the
// server the index is on the folded expression that statements compare.
std::string IndexColumn(const Index& index, std::string_view column, Engine engine) {
  if (engine == Engine::File || !IsNoCaseColumn(index.table, column)) return std::string(column);
  return std::string(kServerFoldOpen) + std::string(column) + std::string(kServerFoldClose);
}

std::string CreateIndex(const Index& index, Engine engine, bool if_not_exists) {
  std::string ddl = engine == Engine::Server && index.unique_on_server ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  if (if_not_exists) ddl += "IF NOT EXISTS ";
  ddl += std::string(index.name) + " ON " + std::string(index.table) + " (";
  for (std::size_t i = 0; i < index.columns.size() && !index.columns[i].empty(); ++i)
    ddl += (i > 0 ? ", " : "") + IndexColumn(index, index.columns[i], engine);
  return ddl + ");";
}

bool OnEngine(Engines where, Engine engine) { return engine == Engine::Server || where == Engines::Both; }

// The tables `pick` takes on `engine`, then their indexes there.
std::string Ddl(Engine engine, bool (*pick)(const Table&), bool if_not_exists) {
  std::string ddl;
  for (const Table& table : kTables)
    if (pick(table) && OnEngine(table.engines, engine)) ddl += CreateTable(table, engine, if_not_exists);
  for (const Index& index : kIndexes) {
    const Table* table = FindTable(index.table);
    if (table != nullptr && pick(*table) && OnEngine(index.engines, engine))
      ddl += CreateIndex(index, engine, if_not_exists);
  }
  return ddl;
}

bool IsServerOnlyTable(const Table& table) { return table.engines == Engines::ServerOnly; }

std::string QuotedCatalogName(std::string_view name) { return "'" + AsciiLower(name) + "'"; }

// The columns that earlier versions made citext on the server; a fact of
// those versions, so not derived from today's types.
struct CitextColumn {
  std::string_view table;
  std::string_view column;
};
constexpr CitextColumn kCitextColumns[] = {{"Liste", "Email"}, {"SpamSystem", "what"}, {"LogTable", "Email"}};

bool IsCitextColumn(std::string_view table, std::string_view column) {
  for (const CitextColumn& c : kCitextColumns)
    if (c.table == table && c.column == column) return true;
  return false;
}

bool OnCitextColumn(const Index& index) {
  for (std::string_view column : index.columns)
    if (!column.empty() && IsCitextColumn(index.table, column)) return true;
  return false;
}

}  // namespace

std::string ColumnList(const Table& table) {
  std::string list;
  for (const Column& column : table.columns) list += (list.empty() ? "" : ", ") + std::string(column.name);
  return list;
}

std::string FileDdl() { return Ddl(Engine::File, IsDataTable, true); }

std::string ServerDdl() { return Ddl(Engine::Server, IsDataTable, false); }

std::string ServerOnlyDdl() { return Ddl(Engine::Server, IsServerOnlyTable, true); }

std::string ServerDataTableNames() {
  std::string names;
  for (const Table& table : kTables)
    if (IsDataTable(table)) names += (names.empty() ? "" : ", ") + QuotedCatalogName(table.name);
  return names;
}

// The citext indexes go, the columns become text, and the indexes are made
// again as today's schema makes them. Rows equal under citext are equal in
// ASCII as well, so a unique index always builds again.
std::string ServerFromCitext() {
  std::string sql;
  for (const Index& index : kIndexes)
    if (OnCitextColumn(index)) sql += (sql.empty() ? "" : " ") + ("DROP INDEX IF EXISTS " + std::string(index.name) + ";");
  for (const CitextColumn& c : kCitextColumns)
    sql += "ALTER TABLE " + std::string(c.table) + " ALTER COLUMN " + std::string(c.column) + " TYPE " +
           std::string(ServerType(Type::NoCaseText)) + ";";
  for (const Index& index : kIndexes)
    if (OnCitextColumn(index)) sql += CreateIndex(index, Engine::Server, false);
  return sql;
}

std::string ServerCitextTableNames() {
  std::string names;
  for (const Table& table : kTables) {
    bool citext = false;
    for (const Column& column : table.columns) citext = citext || IsCitextColumn(table.name, column.name);
    if (citext) names += (names.empty() ? "" : ", ") + QuotedCatalogName(table.name);
  }
  return names;
}

}  // namespace brenvik::schema
