// Every message of the program, errors included, goes to standard output through say(), one
// call per message; a failure that the system gave a reason for is followed by that reason on
// standard error (sayFailure). Files copied by workers print into slots that are written out in
// the order the slots were reserved, so the output is exactly that of a run with one thread.
#pragma once

#include <string>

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

class MessageSlot;

// Reserves the place of a job's messages: after everything the calling thread has printed so
// far, before anything it prints later (which goes into a new slot of its own, right after).
MessageSlot* reserveSlot();
// Makes the calling thread print into slot, or straight out when slot is nullptr; returns where
// it printed before (which, after a reserveSlot(), is not the slot it was made to print into).
MessageSlot* printInto(MessageSlot* slot);
// The slot gets no more messages; it is written out once every slot before it is.
void closeSlot(MessageSlot* slot);
// How many messages the calling thread has printed so far.
unsigned long printCount();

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
