// The command line: options into flags, operands into copies. Every source is copied to the
// last operand, first to last; the exit status says whether any of them failed.
#include <getopt.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Copy.h"
#include "Messages.h"
#include "Run.h"
#include "storage/TempRegistry.h"

namespace zelnor {

namespace {

enum ExitStatus { kCopied = 0, kFailed = 1, kRefused = 2 };

// The leading '-' makes the parser hand back operands in place, so options and operands mix
// whatever the environment says.
constexpr const char kOptionString[] = "-abdfhpruv";

// The one long option that may stand among the others; --help and --version count only as the
// single argument, and elsewhere are not acceptable like any other.
enum { kProgressOption = 256 };
constexpr struct option kLongOptions[] = {{"progress", no_argument, nullptr, kProgressOption},
                                          {nullptr, 0, nullptr, 0}};

[[noreturn]] void usage(int status) {
  say("Usage: Zelnor [OPTION]... SOURCE DEST\n");
  say("   or  Zelnor [OPTION]... SOURCE... DIRECTORY\n\n");
  say("   -a  archive:    same as -dpr\n");
  say("   -b  backup:     backup existing destinations.\n");
  say("   -d  dereference:preserve links\n");
  say("   -f  force:      remove existing destinations. no prompt\n");
  say("   -h  help:       print this message\n");
  say("   -p  preserve:   preserve creation time etc\n");
  say("   -r  recursive:  copy recursively. If -d is not specified, symbolic\n");
  say("                   links will be replaced by files they point\n");
  say("   -u  update:     copy only older or brand new files\n");
  say("   -v  verbose:    explain what is being done\n");
  say("   --help          print this message\n");
  (void)flushMessages();  // the process ends with the status either way
  std::exit(status);
}

// Sets the flags; returns the operands in their order.
std::vector<char*> parseOptions(int argc, char** argv, Options* options) {
  std::vector<char*> operands;
  opterr = 0;
  for (int option;
       (option = getopt_long(argc, argv, kOptionString, kLongOptions, nullptr)) != -1;) {
    switch (option) {
      case 1:
        operands.push_back(optarg);
        break;
      case 'a':
        options->linkAsLink = options->preserve = options->recursive = true;
        break;
      case 'b':
        options->backup = true;
        break;
      case 'd':
        options->linkAsLink = true;
        break;
      case 'f':
        options->force = true;
        break;
      case 'h':
        usage(kCopied);
      case 'p':
        options->preserve = true;
        break;
      case 'r':
        options->recursive = true;
        break;
      case 'u':
        options->update = true;
        break;
      case 'v':
        options->verbose = true;
        break;
      case kProgressOption:
        options->progress = true;
        break;
      default:
        say("that option is not acceptable\n");
        usage(kRefused);
    }
  }
  while (optind < argc) operands.push_back(argv[optind++]);
  return operands;
}

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The descriptor limit bounds the workers and the directories a tree keeps open (the others are
// opened again when needed), so the soft limit goes as high as the hard one allows.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit still works, with fewer workers
  }
}

// All threads take their memory from one malloc arena. An arena of each worker's would keep
// what that worker once allocated for others to free, such as the directory listings it reads
// ahead for the walk: with fifteen workers, 1.5 MiB more at the peak; one arena measured no
// slower, each thread keeping a cache of small blocks of its own.
void shareOneArena() {
  (void)mallopt(M_ARENA_MAX, 1);  // without it, only memory is lost
}

int run(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    say("zelnor %s\n", ZELNOR_VERSION);
    return kCopied;
  }
  if (argc < 2 ||
      (argc == 2 && std::strcmp(argv[1], "-h") != 0 && std::strcmp(argv[1], "--help") != 0)) {
    say("insufficient arguments\n");
    usage(kRefused);
  }
  if (argc == 2) usage(kCopied);
  Options options;
  std::vector<char*> operands = parseOptions(argc, argv, &options);
  if (operands.size() <= 1) usage(kRefused);
  const char* destination = operands.back();
  if ((operands.size() >= 3 || options.recursive) && !isDirectory(destination)) {
    say("the last argument must be a directory\n");
    usage(kRefused);
  }
  std::unique_ptr<char[]> dataBuf(new (std::nothrow) char[kDataBufSize]);
  if (!dataBuf) {
    say("Zelnor: out of memory\n");
    return kFailed;
  }
  tempRegistry::installSignalCleanup();
  raiseDescriptorLimit();
  shareOneArena();
  Run run(options, dataBuf.get());
  int result = kCopied;
  for (size_t i = 0; i + 1 < operands.size(); ++i) {
    if (i + 2 == operands.size()) run.Progress().LastSource();
    result |= copy(run, operands[i], destination);
  }
  run.Progress().Finish();
  return result;
}

}  // namespace

}  // namespace zelnor

int main(int argc, char** argv) {
  int status = zelnor::run(argc, argv);
  if (zelnor::flushMessages() != 0 && status == zelnor::kCopied) status = zelnor::kFailed;
  return status;
}
