#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Messages.h"

namespace zelnor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// The walk writes the first two (the bytes also the jobs that size the files handed to them),
// the copies the others: apart, so that neither side's writes slow the other's.
struct Counters {
  alignas(64) std::atomic<uint64_t> filesFound{0};
  std::atomic<uint64_t> bytesFound{0};
  std::atomic<bool> final{false};  // the walk has found everything
  alignas(64) std::atomic<uint64_t> filesDone{0};
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<uint64_t> failed{0};
};

// What the counters held at one moment; done is read before found, so never more than found.
struct Snapshot {
  uint64_t filesDone, bytesDone, failed, filesFound, bytesFound;
  bool final;
};

// The bytes that Copied() counted of the file the calling thread has in hand: a thread copies
// one file at a time, and Done() ends the file.
thread_local uint64_t copiedOfFile = 0;

Snapshot snapshot(const Counters& counters) {
  Snapshot now;
  now.final = counters.final.load();
  now.filesDone = counters.filesDone.load();
  now.bytesDone = counters.bytesDone.load();
  now.failed = counters.failed.load();
  now.filesFound = counters.filesFound.load();
  now.bytesFound = counters.bytesFound.load();
  return now;
}

double secondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

std::string bytesText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  for (; value >= 1024 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string durationText(double seconds) {
  // Rounded by hand: the one call of the math library would load it whole into every run. An
  // estimate beyond any long (a rate near zero) is cut first, its conversion being undefined.
  seconds = std::min(seconds, 1e15);
  long total = static_cast<long>(seconds + 0.5);  // seconds are never negative
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string rateText(uint64_t bytes, double seconds) {
  return bytesText(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(bytes) / seconds) : 0) +
         "/s";
}

// "done/total", the total marked "+" while the walk may still add to it.
std::string share(const std::string& done, const std::string& total, bool final) {
  return done + "/" + total + (final ? "" : "+");
}

// The share of the work done, files and bytes weighing alike: a tree of small files costs by
// their number, a few large files by their size.
double doneShare(const Snapshot& now) {
  double files = now.filesFound ? static_cast<double>(now.filesDone) / now.filesFound : 1;
  double bytes = now.bytesFound ? static_cast<double>(now.bytesDone) / now.bytesFound : 1;
  return (files + bytes) / 2;
}

// Cut to the terminal's width, so that the line never wraps: a wrapped line could not be
// cleared with one carriage return.
std::string fitted(std::string line) {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && line.size() >= size.ws_col)
    line.resize(size.ws_col - 1u);
  return line;
}

std::string progressLine(const Counters& counters, Clock::time_point started) {
  Snapshot now = snapshot(counters);
  double seconds = secondsSince(started);
  std::string line =
      share(std::to_string(now.filesDone), std::to_string(now.filesFound), now.final) + " files, " +
      share(bytesText(now.bytesDone), bytesText(now.bytesFound), now.final) + ", " +
      rateText(now.bytesDone, seconds);
  double part = doneShare(now);
  if (now.final && part > 0) line += ", " + durationText(seconds * (1 - part) / part) + " left";
  return fitted(line);
}

std::string summaryLine(const Counters& counters, Clock::time_point started) {
  Snapshot now = snapshot(counters);
  double seconds = secondsSince(started);
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  std::string line = "zelnor: " + std::to_string(now.filesDone) +
                     (now.filesDone == 1 ? " file, " : " files, ") + bytesText(now.bytesDone) +
                     " in " + (seconds < 60 ? std::string(took) : durationText(seconds)) + " (" +
                     rateText(now.bytesDone, seconds) + ")";
  if (now.failed > 0) line += ", " + std::to_string(now.failed) + " failed";
  return line + "\n";
}

// Redraws the progress line of counters a few times a second until it is destroyed.
class Reporter {
 public:
  Reporter(const Counters& counters, Clock::time_point started)
      : counters_(counters), started_(started), thread_([this] { Run(); }) {}
  ~Reporter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; })) {
      lock.unlock();
      showStatus(progressLine(counters_, started_));
      lock.lock();
    }
  }

  const Counters& counters_;
  const Clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

class CountingProgress final : public Progress {
 public:
  CountingProgress() : started_(Clock::now()) {
    if (!isatty(STDERR_FILENO)) return;
    try {
      reporter_ = std::make_unique<Reporter>(counters_, started_);
    } catch (const std::system_error&) {
      // no thread for it: the summary at the end is all there is
    }
  }

  void LastSource() override { lastStarted_ = true; }

  void Found(uint64_t bytes) override {
    counters_.filesFound.fetch_add(1);
    counters_.bytesFound.fetch_add(bytes);
  }

  void Sized(uint64_t bytes) override { counters_.bytesFound.fetch_add(bytes); }

  void WalkEnded() override {
    if (lastStarted_) counters_.final.store(true);
  }

  void Copied(uint64_t bytes) override {
    counters_.bytesDone.fetch_add(bytes);
    copiedOfFile += bytes;
  }

  int Done(uint64_t bytes, int result) override {
    counters_.filesDone.fetch_add(1);
    // The file counts as many bytes as the walk found it to hold, whatever its copy moved: a
    // file that grew or shrank meanwhile, or a link whose target was copied, ends where the
    // totals do.
    if (bytes >= copiedOfFile) {
      counters_.bytesDone.fetch_add(bytes - copiedOfFile);
    } else {
      counters_.bytesDone.fetch_sub(copiedOfFile - bytes);
    }
    copiedOfFile = 0;
    if (result != 0) counters_.failed.fetch_add(1);
    return result;
  }

  void Finish() override {
    reporter_.reset();
    clearStatus();
    (void)flushMessages();  // so that the summary follows every message; main reports a failure
    // The summary is for a person watching; a failing standard error changes nothing of the copy.
    (void)std::fputs(summaryLine(counters_, started_).c_str(), stderr);
  }

 private:
  Counters counters_;
  const Clock::time_point started_;
  bool lastStarted_ = false;            // set by the walk's thread before it hands any job over,
                                        // read by the thread that ends the last walk
  std::unique_ptr<Reporter> reporter_;  // last: it reads the rest
};

}  // namespace

std::unique_ptr<Progress> countingProgress() { return std::make_unique<CountingProgress>(); }

}  // namespace zelnor
