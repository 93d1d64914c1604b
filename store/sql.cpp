// The statement layer: a statement on the file runs to completion under the
// layer's lock, one on the server on a connection borrowed from its pool;
// either way its rows are copied into the calling thread's current result,
// so fetches never see another thread's rows and need no lock.
#include "store/sql.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "store/ascii_case.h"
#include "store/sql_internal.h"

namespace brenvik {
namespace {

using namespace sql_internal;

// These texts become SQL_ErrorText for failures that the layer detects itself, not the engine.
constexpr std::string_view kNoDatabase = "no database open";
constexpr std::string_view kNotOneStatement = "only one statement may be run at a time";

// This is the only option that SQL_SetOptionStr acts on; any other option number is ignored.
constexpr int kOptionDayFirstLayout = -80;

// A number of 0 means the calling thread's last call had no error.
struct ThreadError {
  int number = 0;
  std::string text;
};

// The engine and layout this thread last read, and their generation.
struct ThreadView {
  // Starting at all ones makes a thread's first statement read the layer's engine and layout under
  // the lock.
  std::uint64_t generation = ~std::uint64_t{0};
  Engine engine = Engine::Sqlite;
  std::string layout;
};

// Every thread has its own view, result and error, so the fetch and column readers touch no shared
// state and take no lock.
thread_local ThreadView t_view;
thread_local Result t_result;
thread_local ThreadError t_error;

// Integers are clamped to int32. Floats are truncated toward zero and saturated, with NaN becoming
// 0: 3.9 gives 3 and 1e12 gives 2147483647. The text is stored for every non-null cell, so a
// numeric cell also carries SQLite's rendering of it.
Cell ReadCell(sqlite3_stmt* st, int i) {
  Cell c;
  int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) return c;
  c.null = false;
  if (type == SQLITE_INTEGER) {
    c.numeric = true;
    c.number = Clamp32(sqlite3_column_int64(st, i));
  } else if (type == SQLITE_FLOAT) {
    double d = sqlite3_column_double(st, i);
    c.numeric = true;
    c.number = std::isnan(d) ? 0 : d >= 2147483647.0 ? 2147483647 : d <= -2147483648.0 ? -2147483648LL
                                                                     : static_cast<std::int64_t>(d);
  }
  const unsigned char* text = sqlite3_column_text(st, i);
  if (text != nullptr) c.text.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  return c;
}

// The part after the first statement holds nothing but blanks and ';'.
bool OnlyOneStatement(const char* tail) {
  // A null tail counts as empty. "SELECT 1; ;" passes, while "SELECT 1; SELECT 2" fails.
  for (; tail != nullptr && *tail != '\0'; ++tail)
    if (*tail != ';' && *tail != ' ' && *tail != '\t' && *tail != '\r' && *tail != '\n') return false;
  return true;
}

// The message is read together with the code, before another call on `db` can replace either of
// them.
void RecordError(sqlite3* db) { SetThreadError(kSqliteErrorBase + sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

// Steps `st` to its end, its rows into `out`; leaves it reset, so that it
// holds no read transaction open.
bool StepRows(sqlite3* db, sqlite3_stmt* st, Result& out) {
  // Column names are taken before stepping, so a statement that returns no rows still lists its
  // columns.
  const int columns = sqlite3_column_count(st);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(st, i);
    out.names.emplace_back(name != nullptr ? name : "");
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Once kMaxRows rows are held, the next row ends the loop with rc still SQLITE_ROW. For
    // example, exactly kMaxRows rows end in SQLITE_DONE and succeed, but one more row fails with
    // kErrorTooManyRows. SQL_Stmt then discards all of them.
    if (out.rows.size() >= kMaxRows) break;
    std::vector<Cell> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back(ReadCell(st, i));
    out.rows.push_back(std::move(row));
  }
  const bool ok = rc == SQLITE_DONE;
  if (rc == SQLITE_ROW)
    SetThreadError(kErrorTooManyRows, std::string(kTooManyRows));
  else if (!ok)
    RecordError(db);
  // Resetting keeps the statement reusable from the cache.
  sqlite3_reset(st);
  return ok;
}

// Prepares one statement; false with the error recorded (`st` null).
bool PrepareOne(sqlite3* db, const std::string& sql, sqlite3_stmt*& st) {
  const char* tail = nullptr;
  st = nullptr;
  // `tail` is set to the text after the first statement so that OnlyOneStatement can check the
  // rest.
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
    RecordError(db);
    return false;
  }
  if (OnlyOneStatement(tail)) return true;
  sqlite3_finalize(st);
  st = nullptr;
  SetThreadError(kErrorNotOneStatement, std::string(kNotOneStatement));
  return false;
}

// Runs the statement with its values embedded, prepared for this run only.
bool RunLiteral(sqlite3* db, const std::string& sql, Result& out) {
  sqlite3_stmt* st = nullptr;
  if (!PrepareOne(db, sql, st)) return false;
  // sqlite3_prepare_v2 succeeds with a null statement for text that holds only blanks; that counts
  // as success with no rows.
  if (st == nullptr) return true;  // nothing but blanks
  const bool ok = StepRows(db, st, out);
  sqlite3_finalize(st);
  return ok;
}

void ForgetPrepared(Layer& layer) {
  for (auto& [shape, st] : layer.prepared) sqlite3_finalize(st);
  layer.prepared.clear();
}

// The shape's statement, prepared on first use; null when it does not
// prepare or does not take exactly the shape's values.
sqlite3_stmt* PreparedShape(Layer& layer, const Translation& tr) {
  // The cache is keyed by the shape's text. Callers hold the layer mutex, which guards
  // `layer.prepared`.
  auto found = layer.prepared.find(tr.shape);
  if (found != layer.prepared.end()) return found->second;
  sqlite3_stmt* st = nullptr;
  if (!PrepareOne(layer.db, tr.shape, st) ||
      sqlite3_bind_parameter_count(st) != static_cast<int>(tr.values.size())) {
    sqlite3_finalize(st);
    return nullptr;
  }
  // When the cache is full it is emptied completely rather than evicting one entry.
  if (layer.prepared.size() >= kMaxPrepared) ForgetPrepared(layer);
  layer.prepared.emplace(tr.shape, st);
  return st;
}

bool Bind(sqlite3_stmt* st, const std::vector<Parameter>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const Parameter& v = values[i];
    // Integer values are parsed with strtoll. SQLITE_STATIC lets SQLite read the caller's buffer
    // without copying it, so those strings must outlive the step.
    const int rc = v.integer ? sqlite3_bind_int64(st, at, std::strtoll(v.text.c_str(), nullptr, 10))
                             : sqlite3_bind_text(st, at, v.text.data(), static_cast<int>(v.text.size()),
                                                 SQLITE_STATIC);
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

// The shape with its values bound; a statement whose shape does not
// prepare runs as its literal text, which then also gives the error.
bool RunSqliteLocked(Layer& layer, const Translation& tr, Result& out) {
  sqlite3_stmt* st = tr.shape.empty() ? nullptr : PreparedShape(layer, tr);
  if (st == nullptr) {
    // This clears the error that a failed shape preparation recorded, so the error reported is the
    // literal run's own.
    SetThreadError(0, {});
    return RunLiteral(layer.db, tr.literal, out);
  }
  const bool bound = Bind(st, tr.values);
  const bool ok = bound && StepRows(layer.db, st, out);
  if (!bound) RecordError(layer.db);
  sqlite3_clear_bindings(st);  // the bound texts belong to the caller's translation
  return ok;
}

void CloseLocked(Layer& layer, std::unique_lock<std::mutex>& lock) {
  ForgetPrepared(layer);
  StopCheckpoints(layer);  // first, so that the last connection's close removes the log
  if (layer.db != nullptr) sqlite3_close_v2(layer.db);
  layer.db = nullptr;
  CloseServerLocked(layer, lock);
  layer.engine = Engine::Sqlite;
  // Raising the generation makes every thread's saved view stale, so each thread's next statement
  // rereads the engine and layout and translates again.
  ++layer.generation;
}

// A database counts as open when there is a file handle or the server pool has a connection.
bool OpenLocked(const Layer& layer) { return layer.db != nullptr || !layer.pool.empty(); }

// Runs `tr` on whichever engine is open (layer mutex held by `lock`).
bool RunOnEngine(Layer& layer, std::unique_lock<std::mutex>& lock, const Translation& tr, Result& out,
                 bool& changed) {
  if (layer.engine == Engine::Postgres) return RunOnServer(layer, lock, tr, out, changed);
  return RunSqliteLocked(layer, tr, out);
}

// Columns are 1-based. A column of 0 (what SQL_ResColNumber gives for an unknown name), a negative
// column, one past the row's width, or no current row all yield null. The readers then return
// empty text or 0.
const Cell* CurrentCell(int column) {
  if (t_result.current == nullptr || column < 1 || static_cast<std::size_t>(column) > t_result.current->size())
    return nullptr;
  return &(*t_result.current)[static_cast<std::size_t>(column - 1)];
}

}  // namespace

namespace sql_internal {

// For example, 3000000000 becomes 2147483647 and -3000000000 becomes -2147483648.
std::int64_t Clamp32(std::int64_t v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return v < lo ? lo : v > hi ? hi : v;
}

Layer& TheLayer() {
  // The layer is allocated once and never destroyed, so it outlives static destruction.
  static auto* layer = new Layer;
  return *layer;
}

void QueueEvent(Layer& layer, SqlServerEvent event, bool& changed) {
  // Each event is stored with the server's name at the moment it was queued, and is delivered
  // later by Notify.
  layer.events.emplace_back(event, layer.server);
  changed = true;
}

// Tells the observer outside the lock, so that it may report freely.
void Notify(Layer& layer, bool changed) {
  if (!changed) return;
  SqlConnectionObserver observer;
  std::vector<std::pair<SqlServerEvent, std::string>> events;
  {
    std::lock_guard<std::mutex> lock(layer.mutex);
    // The observer is copied and the queue swapped out under the lock, then called without it. A
    // Notify call may therefore also deliver events that other threads queued.
    observer = layer.observer;
    events.swap(layer.events);
  }
  if (!observer) return;
  for (const auto& [event, server] : events) observer(event, server);
}

void SetThreadError(int number, std::string text) {
  t_error.number = number;
  t_error.text = std::move(text);
}

thread_local std::chrono::milliseconds t_statement_timeout{0};
thread_local SharedDeadline t_shared_deadline;

std::chrono::milliseconds StatementTimeout(const Layer& layer) {
  // A positive per-thread timeout wins; otherwise the layer-wide one applies.
  return t_statement_timeout.count() > 0 ? t_statement_timeout : layer.statement_timeout;
}

}  // namespace sql_internal

// All arguments are ignored.
void SQL_Initialize(int, int, int, int, int, int, int, int) { sqlite3_initialize(); }

void SQL_SetOptionSInt(int, int) {}  // the numeric options mean nothing to SQLite

void SQL_SetOptionStr(int option, std::string_view value) {
  // A layout that IsUsableLayout rejects is dropped without an error. Raising the generation makes
  // threads translate again with the new layout.
  if (option != kOptionDayFirstLayout || !IsUsableLayout(value)) return;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  layer.day_first_layout = std::string(value);
  ++layer.generation;
}

void SetSqlBusyTimeout(int milliseconds) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  // Negative values become 0. The value is stored in the layer and applied to the file right away
  // if one is open.
  layer.busy_timeout_ms = milliseconds < 0 ? 0 : milliseconds;
  if (layer.db != nullptr) sqlite3_busy_timeout(layer.db, layer.busy_timeout_ms);
}

SqlSharedDeadline::SqlSharedDeadline() {
  // Only the outermost scope on a thread resets the time spent; nested scopes share it. After the
  // assignment, depth is 1.
  if (sql_internal::t_shared_deadline.depth++ == 0) sql_internal::t_shared_deadline = {1, {}, false};
}

SqlSharedDeadline::~SqlSharedDeadline() { --sql_internal::t_shared_deadline.depth; }

std::chrono::steady_clock::duration SqlSharedDeadline::Left() {
  Layer& layer = TheLayer();
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lock(layer.mutex);
    timeout = StatementTimeout(layer);
  }
  const auto& shared = sql_internal::t_shared_deadline;
  // Outside any scope the full timeout is returned. Inside one, the result is the timeout minus
  // the time spent, never below zero: with 5000 ms and 3000 ms spent it is 2000 ms, and with 6000
  // ms spent it is 0.
  return shared.depth == 0 ? timeout : std::max<std::chrono::steady_clock::duration>(timeout - shared.spent, {});
}

void SqlSharedDeadline::Spend(std::chrono::steady_clock::duration waited) {
  // Time waited outside any shared scope is not recorded.
  if (sql_internal::t_shared_deadline.depth > 0) sql_internal::t_shared_deadline.spent += waited;
}

void SetSqlThreadStatementTimeout(int milliseconds) {
  // Zero or a negative value removes the thread's override, so the layer's timeout applies again.
  sql_internal::t_statement_timeout = std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
}

void SetSqlStatementTimeout(int milliseconds) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  // Zero or a negative value restores kDefaultStatementTimeoutMs.
  layer.statement_timeout = std::chrono::milliseconds(milliseconds > 0 ? milliseconds : kDefaultStatementTimeoutMs);
}

void SQL_ErrorClearAll() { t_error = ThreadError{}; }

void SQL_OpenDB(std::string_view connection_string) {
  t_error = ThreadError{};
  std::string path;
  if (!DatabaseFileOf(connection_string, path)) {
    SetThreadError(kErrorNoFileName, "connection string names no database file (DBQ=)");
    return;
  }
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  // The previous database, file or server, is closed before the new one is opened, even if the new
  // open then fails.
  CloseLocked(layer, lock);
  OpenLocked(layer, path);
}

void SQL_OpenServer(std::string_view conninfo) {
  t_error = ThreadError{};
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  CloseLocked(layer, lock);
  OpenServerLocked(layer, std::string(conninfo));
}

void SetSqlConnectionObserver(SqlConnectionObserver observer) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  layer.observer = std::move(observer);
}

int SQL_ErrorNumber() { return t_error.number; }
std::string SQL_ErrorText() { return t_error.text; }

void SQL_Stmt(int, std::string_view statement) {
  // The error and result are cleared first, so a statement that fails leaves no rows from an
  // earlier one.
  t_error = ThreadError{};
  t_result = Result{};
  Layer& layer = TheLayer();
  Result fresh;
  bool ok = false, changed = false, checkpoint = false;
  // Translated outside the lock, so that other threads' statements run
  // meanwhile; again inside only if the engine changed in between.
  if (t_view.generation != layer.generation.load()) {
    std::lock_guard<std::mutex> lock(layer.mutex);
    t_view = ThreadView{layer.generation.load(), layer.engine, layer.day_first_layout};
  }
  Translation tr;
  std::string why;
  bool translated = Translate(statement, t_view.layout, t_view.engine, tr, why);
  {
    std::unique_lock<std::mutex> lock(layer.mutex);
    // If another thread changed the engine or layout after the first translation, the statement is
    // translated again under the lock so that it matches the engine it runs on.
    if (t_view.generation != layer.generation.load())
      translated = Translate(statement, layer.day_first_layout, layer.engine, tr, why);
    if (!OpenLocked(layer))
      SetThreadError(kErrorNoDatabase, std::string(kNoDatabase));
    else if (!translated)
      SetThreadError(kErrorDialect, why);
    else
      ok = RunOnEngine(layer, lock, tr, fresh, changed);
    // Whether a checkpoint is due is decided under the lock; the checkpoint itself runs after the
    // lock is released.
    checkpoint = CheckpointDue(layer);
  }
  if (checkpoint) RunCheckpoint(layer);  // statements of other threads go on meanwhile
  Notify(layer, changed);
  if (!ok) return;  // empty result, end of data
  t_result = std::move(fresh);
  // The first row is not current yet: SQL_Fetch must be called before any column is read.
  t_result.eod = false;
}

void SQL_Fetch(int) {
  Result& r = t_result;
  // `current` points into `rows`, which stays unchanged until this thread's next SQL_Stmt, so the
  // pointer stays valid until then.
  if (r.next < r.rows.size()) {
    r.current = &r.rows[r.next++];
    r.eod = false;
  } else {
    r.current = nullptr;
    r.eod = true;
  }
}

int SQL_Eod() { return t_result.eod ? 1 : 0; }

int SQL_ResColNumber(std::string_view name) {
  // Names match without regard to case, and the first match wins. The result is 1-based, and 0
  // means no such column.
  for (std::size_t i = 0; i < t_result.names.size(); ++i)
    if (SameIgnoringCase(t_result.names[i], name)) return static_cast<int>(i + 1);
  return 0;
}

std::string SQL_ResColText(int column) {
  const Cell* c = CurrentCell(column);
  return c == nullptr ? std::string() : c->text;
}

bool SQL_ResColIsText(int column) {
  const Cell* c = CurrentCell(column);
  // A blob cell is neither null nor numeric, so it counts as text here.
  return c != nullptr && !c->null && !c->numeric;
}

std::int32_t SQL_ResColSInt(int column) {
  const Cell* c = CurrentCell(column);
  if (c == nullptr || c->null) return 0;
  // A text cell is parsed for a leading integer: "12abc" gives 12, "abc" gives 0, and large values
  // are clamped to int32.
  if (c->numeric) return static_cast<std::int32_t>(c->number);
  const char* s = c->text.c_str();
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  return end == s ? 0 : static_cast<std::int32_t>(Clamp32(v));
}

void SQL_CloseDB() {
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  CloseLocked(layer, lock);
}

// Shutting down does the same as closing the database.
void SQL_Shutdown() { SQL_CloseDB(); }

namespace {
std::string CurrentLayout() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  return layer.day_first_layout;
}
}  // namespace

bool TranslateAccessSql(std::string_view statement, std::string& sqlite, std::string& error) {
  // This translates with the current layout without running anything, so it needs no open
  // database.
  return Translate(statement, CurrentLayout(), Engine::Sqlite, sqlite, error);
}

bool TranslateAccessSqlForServer(std::string_view statement, std::string& out, std::string& error) {
  return Translate(statement, CurrentLayout(), Engine::Postgres, out, error);
}

}  // namespace brenvik
