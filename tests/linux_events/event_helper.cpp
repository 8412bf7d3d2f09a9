// A process that works named events on command, for the tests that need
// several real processes. One command a line on standard input, one answer
// a line on standard output:
//   open NAME | create NAME  -> "h<index>" or "null"
//   wait H MS                -> "object0", "abandoned", "held", "timeout" or
//                               "failed"
//   block H                  -> "waiting", then as wait without limit
//   signal H                 -> the result, "1" or "0"
//   close H                  -> "closed"
//   churn NAME ROUNDS MARKER -> "done", "null", "stuck" or "overlap": ROUNDS
//                               times create the event, take it, hold the
//                               marker file (made with O_EXCL, so two
//                               holders at once show), signal and close
//   quit
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/named_event.h"

namespace events = pelk::platform::linux_backend;

namespace {

std::vector<pelk::HANDLE> handles;
constexpr int kMaxWaits = 600;

// "h<index>" names a handle slot; anything else (or a closed one) is
// nullptr, which the functions refuse.
pelk::HANDLE *SlotOf(const std::string &text) {
  static pelk::HANDLE none = nullptr;
  none = nullptr;
  if (text.size() < 2 || text[0] != 'h') return &none;
  const std::size_t index = std::stoul(text.substr(1));
  return index < handles.size() ? &handles[index] : &none;
}

const char *WaitName(std::uint32_t result) {
  if (result == pelk::WAIT_OBJECT_0) return "object0";
  if (result == pelk::WAIT_TIMEOUT) return "timeout";
  if (result == pelk::WAIT_HELD) return "held";
  if (result == pelk::WAIT_ABANDONED) return "abandoned";
  return "failed";
}

void Answer(const std::string &text) {
  std::cout << text << std::endl;  // flushed: the test reads it at once
}

// One holder at a time across all churning processes, or "overlap".
const char *Churn(const std::string &name, int rounds, const std::string &marker) {
  for (int round = 0; round < rounds; ++round) {
    pelk::HANDLE event = events::CreateNamedEvent(name.c_str());
    if (event == nullptr) return "null";
    // Bounded, so that a fault shows as "stuck" instead of a hang.
    int waits = 0;
    for (std::uint32_t result = events::WaitNamedEvent(event, 100);
         result != pelk::WAIT_OBJECT_0 && result != pelk::WAIT_ABANDONED;
         result = events::WaitNamedEvent(event, 100)) {
      if (++waits == kMaxWaits) return "stuck";
    }
    const int held = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (held < 0) return "overlap";
    ::close(held);
    ::unlink(marker.c_str());
    events::SignalNamedEvent(event);
    events::CloseNamedEvent(event);
  }
  return "done";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "open" || command == "create") {
      // The name is the rest of the line after one space, possibly empty.
      const std::string name = line.size() > command.size() + 1 ? line.substr(command.size() + 1) : "";
      pelk::HANDLE event = command == "open" ? events::OpenNamedEvent(name.c_str())
                                             : events::CreateNamedEvent(name.c_str());
      if (event == nullptr) {
        Answer("null");
      } else {
        handles.push_back(event);
        Answer("h" + std::to_string(handles.size() - 1));
      }
    } else if (command == "wait" || command == "block") {
      std::string handle;
      std::uint32_t milliseconds = 0xFFFFFFFF;
      words >> handle;
      if (command == "wait") words >> milliseconds;
      if (command == "block") Answer("waiting");
      Answer(WaitName(events::WaitNamedEvent(*SlotOf(handle), milliseconds)));
    } else if (command == "signal") {
      std::string handle;
      words >> handle;
      Answer(std::to_string(events::SignalNamedEvent(*SlotOf(handle))));
    } else if (command == "close") {
      std::string handle;
      words >> handle;
      pelk::HANDLE *slot = SlotOf(handle);
      events::CloseNamedEvent(*slot);
      *slot = nullptr;
      Answer("closed");
    } else if (command == "churn") {
      std::string name, marker;
      int rounds = 0;
      words >> name >> rounds >> marker;
      Answer(Churn(name, rounds, marker));
    } else if (command == "quit") {
      return 0;
    } else {
      Answer("unknown command");
    }
  }
  return 0;
}
