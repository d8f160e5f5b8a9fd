// The log core under the process log and the server log: finished lines are
// handed through one bounded queue to one writer thread, which writes them to
// the console or to rotating files. A full queue drops the line and counts
// it; a caller never waits for the disk.
//
// Every function may be called from any thread. Configure and Shutdown are
// meant for start and stop; lines emitted meanwhile are never lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::log {

// What a line is, which decides where it goes: on the console, process lines
// go to standard error and the others to standard output; with files, lines
// go to access.log, error.log, severe.log and stat.log by channel, process
// lines to access.log (kProcess: debug and info) and error.log
// (kProcessError: warnings and errors). kStdout lines go to standard output
// in every mode.
enum class Channel { kProcess, kInfo, kError, kSevere, kStat, kProcessError, kStdout };

struct CoreOptions {
  enum class Output { kConsole, kFile };
  enum class Rotation { kDaily, kSize };

  Output output = Output::kConsole;
  // The directory of the files; it is created when missing.
  std::string dir;
  Rotation rotation = Rotation::kDaily;
  // Size rotation: a file is rotated before it would pass this many MB.
  int64_t max_size_mb = 0;
  // Rotated files kept per log (0: all).
  int64_t max_backups = 0;
  // Rotated files older than this many days are removed (0: kept).
  int64_t keep_days = 0;
  // Rotated files are gzipped by a thread of their own.
  bool compress = false;
  // Lines waiting for the writer at most; more are dropped.
  size_t queue_lines = 65536;
  // The clock that decides rotation and file names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Called by the writer thread before each batch; tests hold the writer here.
  std::function<void()> before_batch;
};

// Flushes what is queued, closes the current files and writes as `options`
// say from now on (also after Shutdown, which it undoes). Gives "" or the error that prevents it
// (for example a directory that cannot be created), in which case nothing changes.
std::string Configure(const CoreOptions& options);

// Queues one finished line (with its newline). False when the queue is full
// and the line was dropped.
bool Emit(Channel channel, std::string line);

// Queues `line` and a newline for standard output, in every mode: a caller
// on an event loop never waits for the terminal or the pipe behind it. Lines
// of one caller keep their order. False when the queue is full and the line
// was dropped.
bool PrintLine(std::string line);

// Waits until every line queued before the call is written.
void Flush();

// True while lines go to files (the last Configure asked for files and no
// Shutdown came after it).
bool WritesFiles();

// Writes what is queued, closes the files, waits for pending compression and
// ends the threads. Lines emitted later are written directly to the console.
void Shutdown();

// Lines dropped because the queue was full, since the start.
uint64_t DroppedLines();

}  // namespace qel::log
