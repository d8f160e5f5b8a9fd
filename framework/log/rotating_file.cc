/*
 * Writes lines to a log file and moves the file aside when a day ends or a size limit would be
 * passed. Write decides whether to call Rotate, which closes and renames the file, has the backup
 * compressed if asked, and opens a fresh file under the old name. Old backups are removed after
 * the compression on the Compressor's thread, or within Rotate when nothing is compressed. Open
 * must succeed before Write has any effect. RotatingFile takes no lock of its own, so its callers
 * must not use one object from two threads at once.
 */
#include "framework/log/rotating_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace qel::log {
namespace fs = std::filesystem;
namespace {

std::chrono::system_clock::time_point Now(const CoreOptions& o) {
  return o.clock ? o.clock() : std::chrono::system_clock::now();
}

std::tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

std::string Day(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// "2006-01-02T15-04-05.000": sorts like time and is a valid file name.
std::string Stamp(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

// Days since the epoch of a "2006-01-02" text (civil calendar), or -1.
long DayNumber(std::string_view day) {
  int y, m, d;
  if (day.size() < 10 ||
      std::sscanf(std::string(day.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) {
    return -1;
  }
  // Years are counted from March, which puts the leap day last, in eras of 400 years or 146097
  // days. For 2023-11-16: era 5, yoe 23, doy 260, doe 8660, and 730485 + 8660 - 719468 gives
  // 19677.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

bool GzipFile(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  // The output gets its final name only when complete, and the original is removed after that, so
  // a failed compression leaves the original in place.
  const std::string tmp = path + ".gz.tmp";
  gzFile out = gzopen(tmp.c_str(), "wb6");
  bool ok = out != nullptr;
  char buf[65536];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) break;
    ok = gzwrite(out, buf, static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  // gzclose writes out the last compressed data, so its result counts as much as that of the
  // writes.
  if (out != nullptr && gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, path + ".gz", ec);
  if (ec) return false;
  fs::remove(path, ec);
  return true;
}

Compressor::Compressor() : thread_([this] { Run(); }) {}

// Run leaves its loop only when the queue is empty, so the join waits for every backup already
// added.
Compressor::~Compressor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Compressor::Add(std::string path, std::function<void()> after) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace_back(std::move(path), std::move(after));
  }
  cv_.notify_all();
}

void Compressor::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // busy_ covers the job that has left the queue but is still being worked on.
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Compressor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [path, after] = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Add must not wait while a file is compressed, so the work is done without the lock.
    lock.unlock();
    GzipFile(path);
    if (after) after();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

RotatingFile::RotatingFile(std::string dir, std::string name, const CoreOptions& options,
                           Compressor* compressor)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_((fs::path(dir_) / name_).string()),
      options_(options),
      compressor_(compressor) {}

RotatingFile::~RotatingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFile::Open() {
  // Appending keeps the lines of an earlier run, and "e" closes the descriptor in programs the
  // process starts.
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ == nullptr) return "open " + path_ + ": " + std::strerror(errno);
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  struct stat st {};
  // Lines already in the file count towards the size limit.
  size_ = ::fstat(fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  day_ = Day(Now(options_));
  return "";
}

void RotatingFile::Write(std::string_view line) {
  if (file_ == nullptr) return;
  if (options_.rotation == CoreOptions::Rotation::kDaily) {
    std::string today = Day(Now(options_));
    if (today != day_) {
      // The backup is named after the day that ended, not the one that begins.
      Rotate(day_);
      day_ = today;
    }
  } else if (options_.max_size_mb > 0 && size_ > 0 &&
             size_ + line.size() > static_cast<uint64_t>(options_.max_size_mb) * 1024 * 1024) {
    Rotate(Stamp(Now(options_)));
  }
  // Rotate leaves file_ null when the file cannot be opened again.
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  size_ += line.size();
}

void RotatingFile::Flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFile::Rotate(const std::string& suffix) {
  // Needs an open file. Closing also writes out the buffered lines, so they end up in the backup
  // they belong to.
  std::fclose(file_);
  file_ = nullptr;
  std::string target = path_ + "." + suffix;
  std::error_code ec;
  // Both forms are checked, since an earlier backup may exist only as ".gz". If
  // "access.log.2023-11-14" is taken, the next name tried is "access.log.2023-11-14.1".
  for (int n = 1; fs::exists(target, ec) || fs::exists(target + ".gz", ec); ++n) {
    target = path_ + "." + suffix + "." + std::to_string(n);
  }
  fs::rename(path_, target, ec);
  if (!ec && options_.compress && compressor_ != nullptr) {
    // Cleaning up after the compression means no backup is removed while
    // it is being compressed.
    compressor_->Add(target, [dir = dir_, name = name_, options = options_] {
      RemoveOldBackups(dir, name, options);
    });
  } else {
    RemoveOldBackups(dir_, name_, options_);
  }
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  size_ = 0;
}

void RemoveOldBackups(const std::string& dir, const std::string& name, const CoreOptions& options) {
  if (options.max_backups <= 0 && options.keep_days <= 0) return;
  const std::string prefix = name + ".";
  // A backup and its compressed form are one backup, named without ".gz".
  std::vector<std::string> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    // A ".tmp" file is a compression in progress and must not count as a backup.
    if (file.rfind(prefix, 0) != 0 || file.ends_with(".tmp")) continue;
    if (file.ends_with(".gz")) file.resize(file.size() - 3);
    // Files whose suffix does not start with a date, such as "access.log.old", are left alone.
    if (DayNumber(std::string_view(file).substr(prefix.size())) < 0) continue;
    backups.push_back(file);
  }
  // The date leads the suffix, so descending order puts the newest first. The duplicates removed
  // next come from backups present in both forms.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  backups.erase(std::unique(backups.begin(), backups.end()), backups.end());
  const long today = DayNumber(Day(Now(options)));
  for (size_t i = 0; i < backups.size(); ++i) {
    const long day = DayNumber(std::string_view(backups[i]).substr(prefix.size()));
    // With max_backups 2, indexes 0 and 1 stay and everything from index 2 on is removed.
    const bool too_many = options.max_backups > 0 && i >= static_cast<size_t>(options.max_backups);
    const bool too_old = options.keep_days > 0 && today - day > options.keep_days;
    if (too_many || too_old) {
      // Either form may be the one on disk, so both names are tried; a missing file is no error
      // for remove.
      fs::remove(fs::path(dir) / backups[i], ec);
      fs::remove(fs::path(dir) / (backups[i] + ".gz"), ec);
    }
  }
}

}  // namespace qel::log
