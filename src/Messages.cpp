#include "Messages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelnor {

// What a slot holds for one stream: standard output, or standard error for the reasons.
struct Piece {
  bool reason;
  std::string text;
};

class MessageSlot {
 public:
  explicit MessageSlot(MessageOrder& order) : order(order) {}
  MessageOrder& order;
  std::vector<Piece> pieces;
  bool closed = false;
  MessageSlot* earlier = nullptr;  // its neighbours among those waiting
  MessageSlot* later = nullptr;
};

// The slots' side of printing, under the lock of their order, taken before outputMutex.
class SlotPrinter {
 public:
  // Prints pieces into slot, or at once when it is the first one waiting.
  static void Print(MessageSlot& slot, std::initializer_list<Piece> pieces);
  // Slots made at once for order, to be added to its spare ones.
  static std::vector<MessageSlot> MakeBlock(MessageOrder& order);
  static void AddLocked(MessageOrder& order, std::vector<MessageSlot> block);
  // Inserts a slot into order before the slot before, or last for nullptr: one of its spare
  // ones, made where there is none.
  static MessageSlot* Insert(MessageOrder& order, MessageSlot* before);
  static void Close(MessageSlot& slot);
  // Writes the closed slots at the front and what the first open one has so far.
  static void FlushLocked(MessageOrder& order);
};

namespace {

std::mutex outputMutex;                       // the output's: what is written and the status line
std::string status;                           // shown on standard error; empty when none is
thread_local MessageSlot* current = nullptr;  // the slot the thread prints into, if any
thread_local unsigned long printed = 0;

constexpr const char* kClearLine = "\r\033[K";

// Slots made at once: a run reserves one for each job, and a slot made on its own was an
// allocation each time, by threads that reserve side by side.
constexpr size_t kSlotsAtOnce = 32;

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

// Under outputMutex, which the caller holds for a whole message, so that no other lands inside.
void write(const Piece& piece) { piece.reason ? writeReason(piece.text) : writeOut(piece.text); }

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
  if (current) return SlotPrinter::Print(*current, pieces);
  std::lock_guard lock(outputMutex);
  for (const Piece& piece : pieces)
    if (!piece.text.empty()) write(piece);
}

}  // namespace

void SlotPrinter::Print(MessageSlot& slot, std::initializer_list<Piece> pieces) {
  std::lock_guard lock(slot.order.mutex_);
  bool live = slot.order.first_ == &slot;
  std::unique_lock output(outputMutex, std::defer_lock);
  if (live) output.lock();
  for (const Piece& piece : pieces) {
    if (piece.text.empty()) continue;
    if (live) {
      write(piece);
    } else if (!slot.pieces.empty() && slot.pieces.back().reason == piece.reason) {
      slot.pieces.back().text += piece.text;
    } else {
      slot.pieces.push_back(piece);
    }
  }
}

std::vector<MessageSlot> SlotPrinter::MakeBlock(MessageOrder& order) {
  std::vector<MessageSlot> block;
  block.reserve(kSlotsAtOnce);
  for (size_t made = 0; made < kSlotsAtOnce; ++made) block.emplace_back(order);
  return block;
}

void SlotPrinter::AddLocked(MessageOrder& order, std::vector<MessageSlot> block) {
  // Kept first, then linked: its slots stay where they are.
  std::vector<MessageSlot>& kept = order.blocks_.emplace_back(std::move(block));
  for (MessageSlot& slot : kept) {
    slot.later = order.spare_;
    order.spare_ = &slot;
  }
  order.spares_ += kept.size();
}

MessageSlot* SlotPrinter::Insert(MessageOrder& order, MessageSlot* before) {
  // Others took the spare ones since they were counted.
  if (!order.spare_) AddLocked(order, MakeBlock(order));
  MessageSlot* slot = order.spare_;
  order.spare_ = slot->later;
  --order.spares_;
  slot->closed = false;
  slot->later = before;
  slot->earlier = before ? before->earlier : order.last_;
  (slot->earlier ? slot->earlier->later : order.first_) = slot;
  (before ? before->earlier : order.last_) = slot;
  return slot;
}

void SlotPrinter::Close(MessageSlot& slot) {
  std::lock_guard lock(slot.order.mutex_);
  slot.closed = true;
  FlushLocked(slot.order);
}

void SlotPrinter::FlushLocked(MessageOrder& order) {
  std::unique_lock output(outputMutex, std::defer_lock);
  while (MessageSlot* front = order.first_) {
    if (!front->pieces.empty()) {
      if (!output.owns_lock()) output.lock();
      for (const Piece& piece : front->pieces) write(piece);
      front->pieces.clear();
    }
    if (!front->closed) return;
    order.first_ = front->later;
    (order.first_ ? order.first_->earlier : order.last_) = nullptr;
    front->later = order.spare_;
    order.spare_ = front;
    ++order.spares_;
  }
}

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

unsigned long printCount() { return printed; }

MessageOrder::MessageOrder() = default;

MessageOrder::~MessageOrder() {
  if (current && &current->order == this) current = nullptr;
  std::lock_guard lock(mutex_);
  for (MessageSlot* slot = first_; slot; slot = slot->later) slot->closed = true;
  SlotPrinter::FlushLocked(*this);
}

MessageSlot* MessageOrder::Reserve() {
  // A block of slots is made before the lock is taken where fewer than the two it takes may be
  // spare: the allocator may wait for a lock of its own.
  std::vector<MessageSlot> made;
  if (spares_.load(std::memory_order_relaxed) < 2) made = SlotPrinter::MakeBlock(*this);
  std::lock_guard lock(mutex_);
  if (!made.empty()) SlotPrinter::AddLocked(*this, std::move(made));
  // Printing straight out is like a slot already at the front.
  MessageSlot* before = first_;
  if (current) {
    current->closed = true;
    before = current->later;
  }
  MessageSlot* job = SlotPrinter::Insert(*this, before);
  current = SlotPrinter::Insert(*this, before);
  SlotPrinter::FlushLocked(*this);
  return job;
}

MessageSlot* MessageOrder::ReserveFollowing() {
  MessageSlot* job = Reserve();
  return std::exchange(current, job);
}

PrintingInto::PrintingInto(MessageSlot* slot) : entered_(slot != nullptr), previous_(current) {
  if (entered_) current = slot;
}

PrintingInto::~PrintingInto() {
  if (!entered_) return;
  SlotPrinter::Close(*std::exchange(current, previous_));
}

void showStatus(const std::string& line) {
  std::lock_guard lock(outputMutex);
  status = line;
  putStatus(kClearLine + line);
}

void clearStatus() {
  std::lock_guard lock(outputMutex);
  if (status.empty()) return;
  status.clear();
  putStatus(kClearLine);
}

}  // namespace zelnor
