#include "Messages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelnor {

// What a slot holds for one stream: standard output, or standard error for the reasons.
struct Piece {
  bool reason;
  std::string text;
};

class MessageSlot {
 public:
  std::vector<Piece> pieces;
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

// A reason goes after every message before it, on whatever standard error shows, and the
// status line steps aside for it too.
void writeReason(const std::string& text) {
  (void)std::fflush(stdout);  // a failing stdout is reported at the end
  bool aside = !status.empty();
  if (aside) putStatus(kClearLine);
  (void)std::fputs(text.c_str(), stderr);  // the reason is a courtesy, like the status line
  if (aside) putStatus(status);
}

void write(const Piece& piece) { piece.reason ? writeReason(piece.text) : writeOut(piece.text); }

// Writes the closed slots at the front and what the first open one has so far.
void flushLocked() {
  while (!waiting.empty()) {
    MessageSlot& front = *waiting.front();
    for (const Piece& piece : front.pieces) write(piece);
    front.pieces.clear();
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

// Prints the pieces of one message: at once, or into the calling thread's slot.
void print(std::initializer_list<Piece> pieces) {
  ++printed;
  std::lock_guard lock(mutex);
  bool live = !current || (!waiting.empty() && waiting.front().get() == current);
  for (const Piece& piece : pieces) {
    if (piece.text.empty()) continue;
    if (live) {
      write(piece);
    } else if (!current->pieces.empty() && current->pieces.back().reason == piece.reason) {
      current->pieces.back().text += piece.text;
    } else {
      current->pieces.push_back(piece);
    }
  }
}

}  // namespace

void say(const char* fmt, ...) {
  va_list arguments;
  va_start(arguments, fmt);
  std::string text = format(fmt, arguments);
  va_end(arguments);
  print({{false, std::move(text)}});
}

void sayFailure(int error, const char* path, const char* fmt, ...) {
  va_list arguments;
  va_start(arguments, fmt);
  std::string text = format(fmt, arguments);
  va_end(arguments);
  std::string reason;
  if (error != 0)
    reason =
        std::string("zelnor: ") + path + ": " + std::strerror(error < 0 ? -error : error) + "\n";
  print({{false, std::move(text)}, {true, std::move(reason)}});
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
