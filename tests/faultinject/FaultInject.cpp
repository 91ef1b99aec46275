// A preload library for the fault tests: it stands in front of the C library's wrappers of the
// calls the copier makes and makes chosen calls fail, fall short or stop the process.
//
// ZELNOR_FAULT holds comma-separated faults [?]CALL:WHEN:ACTION.
//   CALL    the name a call is counted under (see kCallNames). An open counts as "open", and
//           also as "tmpfile" when it asks for an unnamed file (O_TMPFILE) or as "create" when it
//           may create one (O_CREAT); as "open-path" when it opens a node only to look at it
//           (O_PATH, not O_DIRECTORY), as "open-directory" when it opens a directory for its
//           entries (O_DIRECTORY, not O_PATH), as "open-read" when it opens a node by a relative
//           name for reading only, neither of those (so files of /sys the copier reads for
//           itself do not count), and as "proc" when its path is in /proc; renameat and renameat2
//           also count as "rename", unlinkat as "unlink", mkdirat as "mkdir"; "ficlone" is the
//           FICLONE ioctl. A statx counts also as "statx-name" when it looks at a node by its name
//           rather than at a descriptor's (an empty name with AT_EMPTY_PATH). read, write and close
//           count only descriptors above 2, so the program's messages are never the target, and a
//           close of a descriptor open for writing also counts as "close-written".
//   WHEN    N for the Nth call under that name only, N+ for the Nth and every later one.
//   ACTION  an errno name (EIO, ENOSPC...) or number: the call fails with it and does nothing;
//           "short": read, write and copy_file_range move at most half the bytes asked for;
//           "zero": the call is not made and returns 0 (read, write and copy_file_range: nothing
//           moved);
//           "slow": the call waits half a second before it is made (a slow disk or server);
//           "untyped": getdents64 tells every entry's type as unknown (DT_UNKNOWN), as a file
//           system that keeps no types in its directories does;
//           "stop": the process stops itself (SIGSTOP) before making the call, so that a test
//           can act at that very point and then continue or kill it; "stop-after": it stops
//           once the call has returned.
// A fault whose call never came is named on standard error when the process exits, so that a
// test cannot pass without meeting its fault; a leading '?' exempts a fault that only sets the
// scene ("?ficlone:1+:EOPNOTSUPP": no cloning, should the copy try it). A malformed ZELNOR_FAULT
// ends the process with status 125 before main.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace {

enum Call {
  kOpen,
  kTmpfile,
  kCreate,
  kRead,
  kWrite,
  kCopyFileRange,
  kFiclone,
  kFgetxattr,
  kFsetxattr,
  kFlistxattr,
  kLgetxattr,
  kLsetxattr,
  kLlistxattr,
  kFchown,
  kFchmod,
  kFutimens,
  kUtimensat,
  kRename,
  kRenameat,
  kRenameat2,
  kLinkat,
  kSymlinkat,
  kUnlink,
  kUnlinkat,
  kMkdir,
  kMkdirat,
  kOpenPath,
  kOpenDirectory,
  kOpenRead,
  kProc,
  kClose,
  kCloseWritten,
  kGetdents64,
  kStatx,
  kStatxName,
  kCalls
};

const char* const kCallNames[kCalls] = {
    "open",       "tmpfile",       "create",     "read",           "write",     "copy_file_range",
    "ficlone",    "fgetxattr",     "fsetxattr",  "flistxattr",     "lgetxattr", "lsetxattr",
    "llistxattr", "fchown",        "fchmod",     "futimens",       "utimensat", "rename",
    "renameat",   "renameat2",     "linkat",     "symlinkat",      "unlink",    "unlinkat",
    "mkdir",      "mkdirat",       "open-path",  "open-directory", "open-read", "proc",
    "close",      "close-written", "getdents64", "statx",          "statx-name"};

struct ErrnoName {
  const char* name;
  int value;
};

const ErrnoName kErrnos[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT},         {"EINTR", EINTR},   {"EIO", EIO},
    {"E2BIG", E2BIG},     {"ENOMEM", ENOMEM},         {"EACCES", EACCES}, {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},   {"EXDEV", EXDEV},           {"EINVAL", EINVAL}, {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},   {"ETXTBSY", ETXTBSY},       {"EFBIG", EFBIG},   {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},     {"ERANGE", ERANGE},         {"ENOSYS", ENOSYS}, {"ENODATA", ENODATA},
    {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EDQUOT", EDQUOT},
};

enum class Action { kFail, kShort, kZero, kSlow, kUntyped, kStop, kStopAfter };

struct Fault {
  Call call;
  unsigned long nth;
  bool onward;
  Action action;
  int error;
  bool optional;
  const char* text;  // as given, for the report
  size_t length;
  std::atomic<bool> came;
};

constexpr int kMaxFaults = 16;
Fault faults[kMaxFaults];
int faultCount = 0;
std::atomic<unsigned long> counts[kCalls];

[[noreturn]] void refuse(const char* faultList) {
  static const char kPrefix[] = "faultinject: cannot use ZELNOR_FAULT: ";
  // Only the status matters if the message cannot be written.
  (void)!write(2, kPrefix, sizeof kPrefix - 1);
  (void)!write(2, faultList, strlen(faultList));
  (void)!write(2, "\n", 1);
  _exit(125);
}

bool parseCall(const char* text, size_t length, Call* call) {
  for (int i = 0; i < kCalls; ++i) {
    if (strlen(kCallNames[i]) == length && strncmp(kCallNames[i], text, length) == 0) {
      *call = static_cast<Call>(i);
      return true;
    }
  }
  return false;
}

bool parseAction(const char* text, size_t length, Fault* fault) {
  auto is = [&](const char* word) {
    return strlen(word) == length && strncmp(word, text, length) == 0;
  };
  for (auto [word, action] :
       {std::pair{"short", Action::kShort}, std::pair{"zero", Action::kZero},
        std::pair{"slow", Action::kSlow}, std::pair{"untyped", Action::kUntyped},
        std::pair{"stop", Action::kStop}, std::pair{"stop-after", Action::kStopAfter}}) {
    if (is(word)) {
      fault->action = action;
      return true;
    }
  }
  fault->action = Action::kFail;
  for (const ErrnoName& e : kErrnos) {
    if (is(e.name)) {
      fault->error = e.value;
      return true;
    }
  }
  char* end;
  long value = strtol(text, &end, 10);
  fault->error = static_cast<int>(value);
  return end == text + length && value > 0;
}

// One [?]CALL:WHEN:ACTION of length bytes.
bool parseFault(const char* text, size_t length, Fault* fault) {
  fault->text = text;
  fault->length = length;
  const char* end = text + length;
  fault->optional = length > 0 && *text == '?';
  if (fault->optional) {
    ++text;
    --length;
  }
  const char* colon = static_cast<const char*>(memchr(text, ':', length));
  if (!colon || !parseCall(text, static_cast<size_t>(colon - text), &fault->call)) return false;
  const char* when = colon + 1;
  char* after;
  fault->nth = strtoul(when, &after, 10);
  if (after == when || fault->nth == 0 || after >= end) return false;
  fault->onward = *after == '+';
  if (fault->onward) ++after;
  if (after >= end || *after != ':') return false;
  return parseAction(after + 1, static_cast<size_t>(end - after - 1), fault);
}

__attribute__((constructor)) void readFaults() {
  const char* faultList = getenv("ZELNOR_FAULT");
  if (!faultList || !*faultList) return;
  for (const char* at = faultList; *at;) {
    const char* comma = strchr(at, ',');
    size_t length = comma ? static_cast<size_t>(comma - at) : strlen(at);
    if (faultCount == kMaxFaults || !parseFault(at, length, &faults[faultCount])) refuse(faultList);
    ++faultCount;
    at += length + (comma ? 1 : 0);
  }
}

__attribute__((destructor)) void reportMissedFaults() {
  static const char kMissed[] = "faultinject: this call never came: ";
  for (int i = 0; i < faultCount; ++i) {
    if (faults[i].optional || faults[i].came.load()) continue;
    // Only a test reads this; a lost report shows as a missing line.
    (void)!write(2, kMissed, sizeof kMissed - 1);
    (void)!write(2, faults[i].text, faults[i].length);
    (void)!write(2, "\n", 1);
  }
}

// What the faults make of one call.
struct Outcome {
  int error = 0;
  bool shorten = false;
  bool zero = false;
  bool slow = false;
  bool untyped = false;
  bool stopAfter = false;
};

void stopHere() {
  int saved = errno;
  (void)raise(SIGSTOP);  // resumed by SIGCONT, or killed while stopped
  errno = saved;
}

void waitAWhile() {
  int saved = errno;
  struct timespec left = {0, 500000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// Counts a call under each of its names; stops the process first if a fault says so.
Outcome hit(std::initializer_list<Call> calls) {
  Outcome outcome;
  bool stop = false;
  for (Call call : calls) {
    unsigned long count = counts[call].fetch_add(1) + 1;
    for (int i = 0; i < faultCount; ++i) {
      Fault& f = faults[i];
      if (f.call != call || count < f.nth || (!f.onward && count != f.nth)) continue;
      f.came.store(true);
      switch (f.action) {
        case Action::kStop:
          stop = true;
          break;
        case Action::kStopAfter:
          outcome.stopAfter = true;
          break;
        case Action::kShort:
          outcome.shorten = true;
          break;
        case Action::kZero:
          outcome.zero = true;
          break;
        case Action::kSlow:
          outcome.slow = true;
          break;
        case Action::kUntyped:
          outcome.untyped = true;
          break;
        case Action::kFail:
          if (outcome.error == 0) outcome.error = f.error;
          break;
      }
    }
  }
  if (stop) stopHere();
  if (outcome.slow) waitAWhile();
  return outcome;
}

// Makes the call, unless the outcome fails it or has it return 0.
template <typename Make>
auto pass(const Outcome& outcome, Make make) -> decltype(make()) {
  if (outcome.error) {
    errno = outcome.error;
    return -1;
  }
  if (outcome.zero) return 0;
  auto result = make();
  if (outcome.stopAfter) stopHere();
  return result;
}

size_t shorter(const Outcome& outcome, size_t count) {
  return outcome.shorten && count > 1 ? count / 2 : count;
}

template <typename Function>
Function next(const char* name, std::atomic<void*>* cache) {
  void* function = cache->load();
  if (!function) {
    function = dlsym(RTLD_NEXT, name);
    if (!function) refuse(name);
    cache->store(function);
  }
  return reinterpret_cast<Function>(function);
}

// The C library's function that the wrapper stands in front of, as real.
#define REAL(name)                                \
  static std::atomic<void*> name##Cache{nullptr}; \
  auto real = next<decltype(&::name)>(#name, &name##Cache)

// Declares mode: the third argument of an open, there only when the flags ask for one.
#define TAKE_MODE(flags)                                       \
  mode_t mode = 0;                                             \
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) { \
    va_list arguments;                                         \
    va_start(arguments, flags);                                \
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));   \
    va_end(arguments);                                         \
  }

// Forgets the type of each of the records that fill size bytes of a listing.
void untype(void* records, ssize_t size) {
  char* at = static_cast<char*>(records);
  for (char* end = at + size; at < end;) {
    auto* entry = reinterpret_cast<struct dirent64*>(at);
    entry->d_type = DT_UNKNOWN;
    at += entry->d_reclen;
  }
}

Outcome hitOpen(const char* path, int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return hit({kOpen, kTmpfile});
  if (flags & O_CREAT) return hit({kOpen, kCreate});
  if (strncmp(path, "/proc/", 6) == 0) return hit({kOpen, kProc});
  bool look = (flags & O_PATH) != 0, directory = (flags & O_DIRECTORY) != 0;
  if (look && !directory) return hit({kOpen, kOpenPath});
  if (directory && !look) return hit({kOpen, kOpenDirectory});
  if (!look && (flags & O_ACCMODE) == O_RDONLY && path[0] != '/') return hit({kOpen, kOpenRead});
  return hit({kOpen});
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  REAL(open);
  TAKE_MODE(flags);
  return pass(hitOpen(path, flags), [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  TAKE_MODE(flags);
  return pass(hitOpen(path, flags), [&] { return real(path, flags, mode); });
}

int openat(int dirFd, const char* path, int flags, ...) {
  REAL(openat);
  TAKE_MODE(flags);
  return pass(hitOpen(path, flags), [&] { return real(dirFd, path, flags, mode); });
}

int openat64(int dirFd, const char* path, int flags, ...) {
  REAL(openat64);
  TAKE_MODE(flags);
  return pass(hitOpen(path, flags), [&] { return real(dirFd, path, flags, mode); });
}

ssize_t read(int fd, void* buffer, size_t count) {
  REAL(read);
  if (fd <= 2) return real(fd, buffer, count);
  Outcome o = hit({kRead});
  return pass(o, [&] { return real(fd, buffer, shorter(o, count)); });
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  if (fd <= 2) return real(fd, buffer, count);
  Outcome o = hit({kWrite});
  return pass(o, [&] { return real(fd, buffer, shorter(o, count)); });
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                        unsigned flags) {
  REAL(copy_file_range);
  Outcome o = hit({kCopyFileRange});
  return pass(o, [&] { return real(in, inOffset, out, outOffset, shorter(o, length), flags); });
}

int ioctl(int fd, unsigned long request, ...) {
  REAL(ioctl);
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request != FICLONE) return real(fd, request, argument);
  return pass(hit({kFiclone}), [&] { return real(fd, request, argument); });
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  REAL(fgetxattr);
  return pass(hit({kFgetxattr}), [&] { return real(fd, name, value, size); });
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  REAL(fsetxattr);
  return pass(hit({kFsetxattr}), [&] { return real(fd, name, value, size, flags); });
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  REAL(flistxattr);
  return pass(hit({kFlistxattr}), [&] { return real(fd, list, size); });
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  REAL(lgetxattr);
  return pass(hit({kLgetxattr}), [&] { return real(path, name, value, size); });
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  REAL(lsetxattr);
  return pass(hit({kLsetxattr}), [&] { return real(path, name, value, size, flags); });
}

ssize_t llistxattr(const char* path, char* list, size_t size) {
  REAL(llistxattr);
  return pass(hit({kLlistxattr}), [&] { return real(path, list, size); });
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown);
  return pass(hit({kFchown}), [&] { return real(fd, owner, group); });
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  return pass(hit({kFchmod}), [&] { return real(fd, mode); });
}

int futimens(int fd, const struct timespec times[2]) {
  REAL(futimens);
  return pass(hit({kFutimens}), [&] { return real(fd, times); });
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags) {
  REAL(utimensat);
  return pass(hit({kUtimensat}), [&] { return real(dirFd, path, times, flags); });
}

int rename(const char* from, const char* to) {
  REAL(rename);
  return pass(hit({kRename}), [&] { return real(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  return pass(hit({kRenameat, kRename}), [&] { return real(fromDir, from, toDir, to); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  REAL(renameat2);
  return pass(hit({kRenameat2, kRename}), [&] { return real(fromDir, from, toDir, to, flags); });
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  REAL(linkat);
  return pass(hit({kLinkat}), [&] { return real(fromDir, from, toDir, to, flags); });
}

int symlinkat(const char* text, int dirFd, const char* path) {
  REAL(symlinkat);
  return pass(hit({kSymlinkat}), [&] { return real(text, dirFd, path); });
}

int unlink(const char* path) {
  REAL(unlink);
  return pass(hit({kUnlink}), [&] { return real(path); });
}

int unlinkat(int dirFd, const char* path, int flags) {
  REAL(unlinkat);
  return pass(hit({kUnlinkat, kUnlink}), [&] { return real(dirFd, path, flags); });
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  return pass(hit({kMkdir}), [&] { return real(path, mode); });
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
  REAL(mkdirat);
  return pass(hit({kMkdirat, kMkdir}), [&] { return real(dirFd, path, mode); });
}

ssize_t getdents64(int fd, void* buffer, size_t size) {
  REAL(getdents64);
  Outcome o = hit({kGetdents64});
  ssize_t got = pass(o, [&] { return real(fd, buffer, size); });
  if (o.untyped && got > 0) untype(buffer, got);
  return got;
}

int statx(int dirFd, const char* path, int flags, unsigned mask, struct statx* status) {
  REAL(statx);
  bool byName = !(flags & AT_EMPTY_PATH) || path[0] != '\0';
  Outcome o = byName ? hit({kStatx, kStatxName}) : hit({kStatx});
  return pass(o, [&] { return real(dirFd, path, flags, mask, status); });
}

int close(int fd) {
  REAL(close);
  if (fd <= 2) return real(fd);
  int flags = fcntl(fd, F_GETFL);
  bool written = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  Outcome o = written ? hit({kClose, kCloseWritten}) : hit({kClose});
  // A failing close still releases the descriptor on Linux; so does an injected failure.
  int result = real(fd);
  return pass(o, [&] { return result; });
}

}  // extern "C"
