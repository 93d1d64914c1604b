// Checkpoints of the file's write-ahead log, outside the layer's lock.
//
// All statements of a process run on one connection under one lock. Every
// 16 MB of log SQLite's automatic checkpoint copied the log into the file
// and waited for two flushes to the disk, inside whichever commit crossed
// the mark, with the lock held: every other thread waited for the disk too,
// so eight threads did no better than one. The commit hook now only notes
// the log's length; the copy runs after the lock is released, on a second
// connection of its own, as a passive checkpoint, which never waits for and
// never blocks a statement, and the other threads' statements go on
// meanwhile. A log that still grows past kLogBound (checkpoints that do not
// catch up with constant writes, so that the log never starts over) is
// checkpointed under the lock as before; then the next write starts the log
// afresh. Both connections are on the same spam.mdb with its -wal and -shm
// beside it, as before: no new file, nothing other programs must know.
//
// Considered, measured on two cores, and rejected:
// - reads on a few further connections while the statement connection is
//   busy: a connection drops its whole page cache whenever another one has
//   committed since its last read, three in four decisions write, and the
//   writes stay one at a time: eight threads gained nothing;
// - one transaction for the statements of the threads waiting for the lock
//   (group commit): it saved two thirds of the lock calls, but each thread
//   then waits for its batch's commit, ten times the context switches, and
//   eight threads gained nothing either;
// - exclusive locking mode, which saves the lock calls of every transaction:
//   the tool and the migration open the same file meanwhile.
#include "store/sql_internal.h"

namespace brenvik::sql_internal {
namespace {

constexpr int kLogBound = 4 * kCheckpointFrames;  // beyond it, checkpointed under the lock

// Called by SQLite after each commit on the statement connection, under the
// layer's lock: notes the log's length and whether a checkpoint is due.
int OnCommit(void* context, sqlite3*, const char*, int frames) {
  Layer& layer = *static_cast<Layer*>(context);
  if (frames < layer.wal_frames) layer.next_checkpoint_at = kCheckpointFrames;  // the log started over
  layer.wal_frames = frames;
  if (frames >= layer.next_checkpoint_at) {
    layer.checkpoint_due = true;
    layer.next_checkpoint_at = frames + kCheckpointFrames;
  }
  return SQLITE_OK;
}

// Copies what the log holds into the file (checkpoint mutex held). A
// passive checkpoint copies what no reader still needs; a failure leaves the
// log as it is, to be copied by a later one.
void CheckpointHeld(Layer& layer) {
  if (layer.checkpointer != nullptr)
    sqlite3_wal_checkpoint_v2(layer.checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace

void StartCheckpoints(Layer& layer, const std::string& path) {
  sqlite3* checkpointer = nullptr;
  if (sqlite3_open_v2(path.c_str(), &checkpointer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(checkpointer, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(checkpointer);
    return;  // the statement connection checkpoints itself
  }
  std::lock_guard<std::mutex> lock(layer.checkpoint_mutex);
  layer.checkpointer = checkpointer;
  layer.wal_frames = 0;
  layer.next_checkpoint_at = kCheckpointFrames;
  layer.checkpoint_due = false;
  sqlite3_wal_hook(layer.db, OnCommit, &layer);  // replaces SQLite's own checkpoints
}

void StopCheckpoints(Layer& layer) {
  std::lock_guard<std::mutex> lock(layer.checkpoint_mutex);  // waits for a running one
  if (layer.checkpointer != nullptr) sqlite3_close_v2(layer.checkpointer);
  layer.checkpointer = nullptr;
  layer.checkpoint_due = false;
}

bool CheckpointDue(Layer& layer) {
  if (!layer.checkpoint_due) return false;
  layer.checkpoint_due = false;
  if (layer.wal_frames < kLogBound) return true;
  std::lock_guard<std::mutex> lock(layer.checkpoint_mutex);
  CheckpointHeld(layer);
  return false;
}

void RunCheckpoint(Layer& layer) {
  // One at a time; one that finds another running leaves it to the next.
  std::unique_lock<std::mutex> lock(layer.checkpoint_mutex, std::try_to_lock);
  if (lock.owns_lock()) CheckpointHeld(layer);
}

}  // namespace brenvik::sql_internal
