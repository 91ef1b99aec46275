// Every message of the program, errors included, goes to standard output through say(), one
// call per message; a failure that the system gave a reason for is followed by that reason on
// standard error (sayFailure). Files copied by workers print into the slots of their run's
// MessageOrder, written out in the order the slots were reserved, so the output is exactly that
// of a run with one thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ShortMutex.h"

namespace zelnor {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure's message, printed as say() prints it, then on standard error the reason the system
// gave, "zelnor: PATH: REASON\n", in its place among the messages: path is the one the message
// names, error an errno value or its negative (as storage returns it); 0 prints the message
// alone.
void sayFailure(int error, const char* path, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes out what standard output has buffered; 0, or -1 when standard output failed.
int flushMessages();

// How many messages the calling thread has printed so far.
unsigned long printCount();

class MessageSlot;

// The order of a run's messages while workers copy its files: each job prints into a slot of its
// own, reserved where its messages belong, and the slots are written out in the order they were
// reserved, so the output is exactly that of a run with one thread. A thread that prints into no
// slot prints straight out.
class MessageOrder {
 public:
  MessageOrder();
  // Once every job has ended: writes out what is left, and the calling thread, whose own slot
  // that is, prints straight out again.
  ~MessageOrder();
  MessageOrder(const MessageOrder&) = delete;
  MessageOrder& operator=(const MessageOrder&) = delete;

  // Reserves the place of a job's messages: after everything the calling thread has printed so
  // far, before anything it prints later (which goes into a new slot of its own, right after).
  MessageSlot* Reserve();
  // Reserves the place of the messages that follow everything the calling thread prints until
  // its PrintingInto ends: for a job that goes on with the one it does.
  MessageSlot* ReserveFollowing();

 private:
  friend class SlotPrinter;  // the printing of Messages.cpp

  ShortMutex mutex_;
  // In the order they are written out, linked through the slots; the first one is written live.
  MessageSlot* first_ = nullptr;
  MessageSlot* last_ = nullptr;
  // Slots written out, linked through the slots, kept for the next ones reserved: every job
  // reserves one, and would take it from another thread's memory and give it back there.
  MessageSlot* spare_ = nullptr;
  std::atomic<size_t> spares_{0};                 // how many, changed under the lock
  std::vector<std::vector<MessageSlot>> blocks_;  // where every slot is, made together
};

// While it lives, the calling thread prints into slot; nullptr changes nothing. At its end the
// slot the thread prints into (slot, or the one a Reserve() moved it to) gets no more messages
// and is written out once every slot before it is, and the thread prints where it did before.
class PrintingInto {
 public:
  explicit PrintingInto(MessageSlot* slot);
  ~PrintingInto();
  PrintingInto(const PrintingInto&) = delete;
  PrintingInto& operator=(const PrintingInto&) = delete;

 private:
  bool entered_;
  MessageSlot* previous_;
};

// A line printed once, when it is due or just before the first message that follows it: the
// "Traverse" line of a followed link. Without a text it prints nothing.
class Announcement {
 public:
  explicit Announcement(const char* text = nullptr) : text_(text) {}
  void operator()() {
    if (text_) say("Traverse %s\n", text_);
    text_ = nullptr;
  }

 private:
  const char* text_;
};

// A status line that standard error shows below the messages (the progress of the run):
// showStatus draws line in place of the one shown, clearStatus takes it away. While one is shown
// and standard output is a terminal, each message clears it and draws it again after itself,
// under the lock that orders the messages, so that no message lands inside it.
void showStatus(const std::string& line);
void clearStatus();

}  // namespace zelnor
