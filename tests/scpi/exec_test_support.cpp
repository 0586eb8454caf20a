/*
 * Puts recording fakes in place of the executor's parser, error and event hooks, and carries
 * messages over a link so that tests can compare the executed units and the answers. Fakes clears
 * the shared records and installs the hooks for its lifetime. With exchange the executor runs on
 * the caller's own thread, while transportExchange leaves execution to another thread, such as an
 * ExecutorThread on the link's list.
 */
#include "tests/scpi/exec_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scpi/scpi_exec_blockdata.h"

namespace exectest {

std::vector<UnitCall> units;
std::vector<int32_t> errors;
std::vector<std::string> doneNames;
std::vector<int32_t> events;
std::vector<uint8_t> sendPayload;
int32_t listWidth = 1;
// Sees each recorded unit before the built-in ones do. A result of 0 or more is the answer's
// length and ends the handling; a negative one passes the unit on.
std::function<int32_t(scpi_link_record*, char*, char*, int32_t, int32_t)> extra;

namespace {

int32_t listTotal = 0;

// List query handler as list streaming writes it: elements joined by ',',
// a chunk stops once its length reaches the room; the last element may end
// beyond the room (the answer has spare for it).
int32_t listHook(scpi_link_record* link, char* /*unit*/, char* answer, int32_t room, int32_t /*partial*/,
                 int32_t /*ignoreErrors*/) {
  int32_t length = 0;
  bool ended = false;
  while (length < room) {
    if (link->listIndex >= listTotal) {
      ended = true;
      break;
    }
    // Written before every element, but the length moves past it only from the second on, so the
    // first number overwrites it.
    answer[length] = ',';
    if (link->listIndex > 0) ++length;
    // snprintf returns the full width even when it cuts the text at 63 characters, so listWidth
    // must stay below 64.
    length += std::snprintf(answer + length, 64, "%0*d", listWidth, link->listIndex + 1);
    ++link->listIndex;
  }
  if (link->listIndex >= listTotal) ended = true;
  // A list that ends by filling the room keeps its hook for one more call, which adds nothing and
  // removes it. LIST?3 with width 1 and room 4 gives 1,2,3 with length 5, then length 0 and no
  // hook.
  if (ended && length < room) link->listHook = nullptr;
  return length;
}

const char* skipBlanks(const char* s) {
  while (*s == ' ') ++s;
  return s;
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

int32_t fakeParser(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t partial,
                   int32_t ignoreErrors) {
  // A running list goes first and is not recorded again, so a list query appears once in units
  // however many chunks it takes.
  if (link->listHook) return link->listHook(link, unit, answer, room, partial, ignoreErrors);
  units.push_back({unit, partial});
  if (extra) {
    int32_t r = extra(link, unit, answer, room, partial);
    if (r >= 0) return r;
  }
  const char* u = skipBlanks(unit);
  if (startsWith(u, "LONG?")) {
    int32_t n = std::atoi(u + 5);
    if (n > room) n = room;
    for (int32_t i = 0; i < n; ++i) answer[i] = static_cast<char>('a' + i % 26);
    // With n cut to room, this writes at answer[room], so the buffer needs one byte more than
    // room.
    answer[n] = 0;
    return n;
  }
  if (std::strcmp(u, "EMPTY?") == 0) {
    answer[0] = 0;
    // A length of 1 whose only character is a zero byte, unlike the 0 that commands return.
    return 1;
  }
  if (std::strcmp(u, "ERR") == 0) {
    errors.push_back(-100);
    return 0;
  }
  if (startsWith(u, "REC ")) {
    const char* header = std::strchr(u, '#');
    int32_t r = scpi_exec_startBdReceive_file(link, "/tolvane/temp/rec", recordDone, nullptr, header);
    if (r) errors.push_back(r);
    return 0;
  }
  if (startsWith(u, "SEND?")) {
    // Being global, the payload outlives this call and can be compared with what arrives. Its
    // bytes go 1, 8, 15 and so on, and repeat only after 256, so a lost or shifted piece shows.
    sendPayload.resize(static_cast<size_t>(std::atoi(u + 5)));
    for (size_t i = 0; i < sendPayload.size(); ++i) sendPayload[i] = static_cast<uint8_t>(i * 7 + 1);
    scpi_exec_startBdSend_memory(link, static_cast<uint32_t>(sendPayload.size()), sendPayload.data(), recordDone,
                                 nullptr);
    scpi_exec_bdSend_asciiHeader(link);
    return 0;
  }
  if (startsWith(u, "LIST?")) {
    listTotal = std::atoi(u + 5);
    link->listIndex = 0;
    link->listError = 0;
    link->listHook = listHook;
    return listHook(link, unit, answer, room, partial, ignoreErrors);
  }
  if (!std::strchr(unit, '?')) return 0;
  // The size counts the terminator, but the result is the uncut length and has to be limited.
  // *IDN? with room 4 leaves <*ID and a result of 7, returned as 4.
  int32_t len = std::snprintf(answer, static_cast<size_t>(room) + 1, "<%s>", unit);
  return len > room ? room : len;
}

void fakeParserError(int32_t code) { errors.push_back(code); }

void recordDone(void* /*context*/, const char* name) { doneNames.push_back(name); }

namespace {
void recordEvent(scpi_link_record* /*link*/, int32_t code) { events.push_back(code); }
}  // namespace

// The hooks are saved in the initializer, before the body overwrites them.
Fakes::Fakes() : saved(scpi_execute_hooks) {
  units.clear();
  errors.clear();
  doneNames.clear();
  events.clear();
  sendPayload.clear();
  listWidth = 1;
  extra = nullptr;
  scpi_execute_hooks.parser = fakeParser;
  scpi_execute_hooks.parserError = fakeParserError;
  scpi_execute_hooks.event = recordEvent;
}

Fakes::~Fakes() {
  scpi_execute_hooks = saved;
  // The function may refer to locals of the test that is ending.
  extra = nullptr;
}

Link::Link(int32_t cmdCapacity, int32_t ansCapacity, const char* name) {
  scpi_link_initAll(&list);
  scpi_link_init(&list, &rec, cmdCapacity, ansCapacity, name);
}

// Transfers still running are cancelled while the link is intact, and the locks go last. No
// executor may be using the link by now, as destroying a mutex that is held is undefined.
Link::~Link() {
  if (scpi_exec_receivingBlockData(&rec)) scpi_exec_cancelBlockDataReceive(&rec);
  if (scpi_exec_sendingBlockData(&rec)) scpi_exec_cancelBlockDataSend(&rec);
  scpi_link_destroy(&rec);
  pthread_mutex_destroy(&rec.bufferLock);
  pthread_mutex_destroy(&rec.handleLock);
  pthread_cond_destroy(&rec.handleCond);
}

// Sends at most what the command buffer takes at once; longer input needs transportExchange. Empty
// input still makes one pass, which collects an answer left waiting.
std::string exchange(scpi_link_record* link, const std::string& input, bool end, int* passes) {
  if (!input.empty()) {
    char* at = nullptr;
    int32_t room = tqcommOpenCmd(link, &at);
    int32_t n = static_cast<int32_t>(input.size()) < room ? static_cast<int32_t>(input.size()) : room;
    std::memcpy(at, input.data(), static_cast<size_t>(n));
    if (end) tqcommEndCmd(link, n);
    tqcommCloseCmd(link, n);
  }
  std::string out;
  int32_t more = 0;
  int count = 0;
  do {
    scpi_link_doHandle(link);
    openSynchronousDeviceAccess();
    // Must come between the request and the wait, since no other thread is there to handle the
    // link.
    scpi_execute_link(link);
    closeSynchronousDeviceAccess();
    scpi_link_waitHandled(link);
    char* answer = nullptr;
    int32_t n = tqcommPeekAns(link, &answer, &more);
    out.append(answer, static_cast<size_t>(n));
    tqcommClearAns(link, n, &more);
    ++count;
  } while (more && count < 100000);
  if (passes) *passes = count;
  return out;
}

ExecutorThread::ExecutorThread(scpi_link_record* list, int32_t periodMs)
    : thread_([this, list, periodMs] {
        while (!stop_.load()) scpi_execute(list, nullptr, periodMs);
      }) {}

ExecutorThread::~ExecutorThread() {
  // Set before the request, so that a loop woken by it finds the flag and leaves.
  stop_.store(true);
  scpi_link_doHandle(nullptr);
  thread_.join();
}

std::string transportExchange(scpi_link_record* link, const std::string& input) {
  size_t sent = 0;
  std::string out;
  int32_t more = 0;
  do {
    if (sent < input.size()) {
      // The link may take less than offered, so only the accepted count is added and the rest
      // follows in later rounds, with answers drained in between.
      sent += static_cast<size_t>(
          tqcommWriteCmd(link, input.data() + sent, static_cast<int32_t>(input.size() - sent)));
    }
    scpi_link_doHandle(link);
    scpi_link_waitHandled(link);
    char* answer = nullptr;
    int32_t n = tqcommPeekAns(link, &answer, &more);
    out.append(answer, static_cast<size_t>(n));
    tqcommClearAns(link, n, &more);
  } while (more || sent < input.size());
  return out;
}

// Polls every millisecond for up to 20 seconds. The condition is tested before the deadline, so
// one that already holds returns at once.
bool waitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace exectest
