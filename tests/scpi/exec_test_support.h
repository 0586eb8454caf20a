// Fakes for the executor tests: a parser injected into the executor, links
// with small buffers, a transport driven from the test thread, and an
// executor thread.
//
// The fake parser answers a query with the unit text in angle brackets
// ("A?" -> "<A?>"), so a reply shows exactly which bytes made the unit.
// Units the fake knows (leading blanks skipped):
//   LONG?<n>      a reply of n letters
//   EMPTY?        an empty reply (length 1, NUL)
//   ERR           pushes -100
//   REC <header>  starts a receive into /tolvane/temp/rec with that header
//   SEND?<n>      starts an ASCII-framed memory send of n bytes
//   LIST?<k>      streams the numbers 1..k as one list reply (list hook)
//   Any other unit without '?' answers nothing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace exectest {

struct UnitCall {
  std::string text;
  int32_t partial;
  bool operator==(const UnitCall&) const = default;
};
inline void PrintTo(const UnitCall& u, std::ostream* os) { *os << "{\"" << u.text << "\", " << u.partial << "}"; }

// What the fake parser saw and did; reset by Fakes.
extern std::vector<UnitCall> units;
extern std::vector<int32_t> errors;
extern std::vector<std::string> doneNames;  // done functions of transfers
extern std::vector<int32_t> events;         // link events handled
// Payload of SEND? and the list elements' width (digits, zero-padded).
extern std::vector<uint8_t> sendPayload;
extern int32_t listWidth;
// Optional override for units the fake does not know: return -1 to fall back.
extern std::function<int32_t(scpi_link_record*, char*, char*, int32_t, int32_t)> extra;

int32_t fakeParser(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t partial,
                   int32_t ignoreErrors);
void fakeParserError(int32_t code);
void recordDone(void* context, const char* name);

// Installs the fakes (and removes them again); empties the records.
struct Fakes {
  Fakes();
  ~Fakes();
  scpi_execute_hooks_record saved;
};

// A link with its own buffers, set up on a list of its own.
struct Link {
  Link(int32_t cmdCapacity, int32_t ansCapacity, const char* name = "test");
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  scpi_link_record rec{};
  scpi_link_record* list = nullptr;
  scpi_link_record* operator->() { return &rec; }
};

// The transport's side of the handle protocol, run from the test thread with
// the executor's pass done in place: appends `input` (the last byte carrying
// END when `end`), then asks for passes while more answer follows and
// returns everything answered. *passes counts the passes.
std::string exchange(scpi_link_record* link, const std::string& input, bool end = false, int* passes = nullptr);

// Runs scpi_execute over `list` in a thread of its own until destroyed.
class ExecutorThread {
 public:
  ExecutorThread(scpi_link_record* list, int32_t periodMs);
  ~ExecutorThread();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The transport's side of the handle protocol against a running executor.
std::string transportExchange(scpi_link_record* link, const std::string& input);

// Waits (bounded, 20 s) until pred() holds; false when it never did.
bool waitFor(const std::function<bool()>& pred);

}  // namespace exectest
