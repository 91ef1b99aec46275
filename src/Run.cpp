#include "Run.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Workers.h"

namespace zelnor {

namespace {

mode_t readUmask() {
  mode_t current = umask(0);
  umask(current);
  return current;
}

}  // namespace

Run::Run(const Options& options, char* dataBuf)
    : options(options),
      dataBuf_(dataBuf),
      umask_(readUmask()),
      maker_(geteuid()),
      makersGroup_(getegid()),
      links_(options.KeepsHardLinks()) {}

Run::~Run() = default;

char* Run::TransferBuffer() { return Workers::TransferBuffer(dataBuf_); }

Workers* Run::WorkersFor(const char* destination) {
  if (!workers_) workers_ = Workers::For(destination);
  return workers_.get();
}

}  // namespace zelnor
