#include "Messages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace zelnor {

class MessageSlot {
 public:
  std::string text;
  bool closed = false;
  std::list<std::unique_ptr<MessageSlot>>::iterator at;  // its place among those waiting
};

namespace {

std::mutex mutex;
// In the order they are written out; the first one is written live.
std::list<std::unique_ptr<MessageSlot>> waiting;
thread_local MessageSlot* current = nullptr;
thread_local unsigned long printed = 0;
std::string status;  // shown on standard error; empty when none is

constexpr const char* kClearLine = "\r\033[K";

bool stdoutIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO);
  return terminal;
}

// The status line is a courtesy: a failing standard error changes nothing of the copy.
void putStatus(const std::string& text) { (void)std::fputs(text.c_str(), stderr); }

void writeOut(const std::string& text) {
  if (text.empty()) return;
  bool aside = !status.empty() && stdoutIsTerminal();
  if (aside) putStatus(kClearLine);
  (void)std::fwrite(text.data(), 1, text.size(),
                    stdout);  // a failing stdout is reported at the end
  if (!aside) return;
  (void)std::fflush(stdout);  // the same: it only has to reach the terminal before the line
  putStatus(status);
}

// Writes the closed slots at the front and what the first open one has so far.
void flushLocked() {
  while (!waiting.empty()) {
    MessageSlot& front = *waiting.front();
    writeOut(front.text);
    front.text.clear();
    if (!front.closed) return;
    waiting.pop_front();
  }
}

std::string format(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  char small[512];
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof small)
    return std::string(small, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.pop_back();
  return text;
}

}  // namespace

void say(const char* fmt, ...) {
  va_list arguments;
  va_start(arguments, fmt);
  std::string text = format(fmt, arguments);
  va_end(arguments);
  ++printed;
  std::lock_guard lock(mutex);
  if (!current || (!waiting.empty() && waiting.front().get() == current)) {
    writeOut(text);
  } else {
    current->text += text;
  }
}

int flushMessages() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : -1; }

MessageSlot* reserveSlot() {
  std::lock_guard lock(mutex);
  // Printing straight out is like a slot already at the front.
  auto after = waiting.begin();
  if (current) {
    current->closed = true;
    after = std::next(current->at);
  }
  MessageSlot* job = waiting.insert(after, std::make_unique<MessageSlot>())->get();
  job->at = std::prev(after);
  current = waiting.insert(after, std::make_unique<MessageSlot>())->get();
  current->at = std::prev(after);
  flushLocked();
  return job;
}

MessageSlot* printInto(MessageSlot* slot) {
  MessageSlot* previous = current;
  current = slot;
  return previous;
}

unsigned long printCount() { return printed; }

void closeSlot(MessageSlot* slot) {
  std::lock_guard lock(mutex);
  slot->closed = true;
  flushLocked();
}

void showStatus(const std::string& line) {
  std::lock_guard lock(mutex);
  status = line;
  putStatus(kClearLine + line);
}

void clearStatus() {
  std::lock_guard lock(mutex);
  if (status.empty()) return;
  status.clear();
  putStatus(kClearLine);
}

}  // namespace zelnor
