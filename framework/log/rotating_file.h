// One log file that rotates by day or by size: the full file is renamed to
// "<name>.<date>" (daily) or "<name>.<date>T<hh-mm-ss.mmm>" (size), old
// backups beyond MaxBackups or KeepDays are removed, and rotated files are
// handed to a Compressor when asked.
//
// A RotatingFile belongs to the log's writer thread. A Compressor runs its
// own thread and takes work from any thread.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "framework/log/core.h"

namespace qel::log {

// Gzips files to "<file>.gz" and removes the original, off the writer thread.
class Compressor {
 public:
  Compressor();
  ~Compressor();  // finishes the queued files
  // Gzips `path`, then runs `after`.
  void Add(std::string path, std::function<void()> after);
  // Waits until every file added so far is done.
  void Wait();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::function<void()>>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Gzips `path` to `path`.gz and removes `path`; false when it could not.
bool GzipFile(const std::string& path);

// Removes the backups of dir/name beyond MaxBackups or older than KeepDays.
void RemoveOldBackups(const std::string& dir, const std::string& name, const CoreOptions& options);

class RotatingFile {
 public:
  RotatingFile(std::string dir, std::string name, const CoreOptions& options,
               Compressor* compressor);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens (appending to) dir/name; "" or the error.
  std::string Open();
  // Rotates first when the line would not belong in the current file.
  void Write(std::string_view line);
  void Flush();

 private:
  void Rotate(const std::string& suffix);

  std::string dir_, name_, path_;
  CoreOptions options_;
  Compressor* compressor_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  // Local date ("2006-01-02") of the lines in the current file.
  std::string day_;
};

}  // namespace qel::log
