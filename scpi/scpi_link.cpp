/*
 * Gives a remote channel its command and answer buffers and moves bytes through them under the
 * link's buffer lock. Received bytes are appended at cmdFill, by open and close in place or by a
 * copying write; answers leave from ansRead up to ansFill. Open and close, and likewise peek and
 * clear, are halves of one locked section, so the second call must follow the first on the same
 * thread, even for zero bytes. New command bytes are also scanned for a stop unit before they are
 * committed. A separate handle request and the global tqcommDo flag wake the executor.
 */
#include "scpi/scpi_link.h"

#include <ctime>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "scpi/scpi_codes.h"

scpi_link_record* link_list = nullptr;

int32_t tqcommDo = 0;
pthread_mutex_t tqcommDoMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tqcommDoCond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t deviceAccessMutex = PTHREAD_MUTEX_INITIALIZER;

// Call this before other threads use the locks or link_list. It only resets the list head; records
// that were in the list are neither freed nor changed.
void scpi_link_initAll(scpi_link_record** list) {
  *list = nullptr;
  pthread_mutex_init(&tqcommDoMutex, nullptr);
  pthread_mutex_init(&deviceAccessMutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // A timed wait on this condition then measures against a clock that setting the system time does
  // not move.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&tqcommDoCond, &attr);
  pthread_condattr_destroy(&attr);
}

// All three buffers are allocated before the record is touched, so a failure leaves both link and
// list as they were. The record itself stays the caller's and must outlive its place in the list.
// The append takes no lock.
int32_t scpi_link_init(scpi_link_record** list, scpi_link_record* link, int32_t cmdCapacity,
                       int32_t ansCapacity, const char* name) {
  if (cmdCapacity < 1 || ansCapacity < 1) return SCPI_ERROR_OUT_OF_MEMORY;
  // The extra byte leaves room for a NUL behind a completely full command buffer.
  char* cmd = static_cast<char*>(std::calloc(static_cast<size_t>(cmdCapacity) + 1, 1));
  char* ans = static_cast<char*>(std::calloc(static_cast<size_t>(ansCapacity) + SCPI_LINK_ANSWER_SPARE, 1));
  char* reply = static_cast<char*>(std::calloc(static_cast<size_t>(ansCapacity) + SCPI_LINK_REPLY_EXTRA, 1));
  if (!cmd || !ans || !reply) {
    std::free(cmd);
    std::free(ans);
    std::free(reply);
    return SCPI_ERROR_OUT_OF_MEMORY;
  }
  link->cmd = cmd;
  link->cmdCapacity = cmdCapacity;
  link->ans = ans;
  link->ansCapacity = ansCapacity;
  link->reply = reply;
  link->ansOverflow = 0;
  scpi_link_flush(link);
  std::strncpy(link->name, name ? name : "", SCPI_LINK_NAME_LENGTH);
  // strncpy writes no terminator when the name has 32 characters or more, so the last byte is set
  // by hand.
  link->name[SCPI_LINK_NAME_LENGTH] = 0;
  pthread_mutex_init(&link->bufferLock, nullptr);
  pthread_mutex_init(&link->handleLock, nullptr);
  pthread_cond_init(&link->handleCond, nullptr);
  scpi_clearStoredPath(&link->headerPath);
  link->keepAnswers = 1;
  link->handleRequest = 0;
  link->clearRequest = 0;
  link->pendingEvent = 0;
  scpi_exec_initBlockDataConfig(&link->bdReceive);
  scpi_exec_initBlockDataConfig(&link->bdSend);
  link->listHook = nullptr;
  link->listError = 0;
  link->listIndex = 0;
  link->flags = 0;
  link->fileOps = {};
  link->next = nullptr;
  // Walking the address of the next pointers makes an empty list no special case: tail then still
  // points at the list head.
  scpi_link_record** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = link;
  return 0;
}

// Clearing the pointers makes a second call harmless, as free ignores null. The record is not
// taken out of its list.
void scpi_link_destroy(scpi_link_record* link) {
  std::free(link->cmd);
  std::free(link->ans);
  std::free(link->reply);
  link->cmd = link->ans = link->reply = nullptr;
}

// Only positions and state are reset; the buffers keep their bytes and their memory. The clear
// request, the pending event and the two block transfers are not touched, so whoever serves a
// clear must deal with those separately.
int32_t scpi_link_flush(scpi_link_record* link) {
  link->cmdFill = 0;
  link->cmdConsumed = 0;
  link->cmdScan = 0;
  link->ansFill = 0;
  link->ansRead = 0;
  // Marks are offsets into cmd, where 0 is a valid position, so -1 stands for none.
  link->endMark = -1;
  link->blockHeaderMark = -1;
  link->lastComma = -1;
  link->scanQuote = 0;
  link->ansOverflow = 0;
  link->carryStart = 0;
  link->replyOwed = 0;
  link->replyOpen = 0;
  link->blockReply = 0;
  link->msgEnd = -1;
  link->msgPartial = 0;
  link->msgBlock = 0;
  link->msgBlockLength = 0;
  link->skipRemaining = 0;
  link->more = 0;
  // A stream left open would take the next client's units as its own.
  link->listHook = nullptr;
  link->listError = 0;
  link->listIndex = 0;
  return 1;
}

namespace {

// First byte behind the running message not yet used up; the lock is held.
int32_t followingStart(const scpi_link_record* link) {
  // With no message in progress nothing counts as following, so peek answers 0 and drop does
  // nothing.
  if (link->msgEnd < 0) return link->cmdFill;
  // The sum is made in 64 bits and limited to cmdFill before narrowing, because skipRemaining may
  // exceed what has arrived. With msgEnd 19 and skipRemaining 5 the start is 25; if cmdFill is
  // only 22, the answer is 22.
  const uint64_t start = static_cast<uint64_t>(link->msgEnd) + 1 + link->skipRemaining;
  return start < static_cast<uint64_t>(link->cmdFill) ? static_cast<int32_t>(start) : link->cmdFill;
}

}  // namespace

int32_t scpi_link_peekFollowing(scpi_link_record* link, char* into, int32_t n) {
  pthread_mutex_lock(&link->bufferLock);
  const int32_t start = followingStart(link);
  int32_t count = link->cmdFill - start;
  if (count > n) count = n;
  if (count < 0) count = 0;
  if (count > 0) std::memcpy(into, link->cmd + start, static_cast<size_t>(count));
  pthread_mutex_unlock(&link->bufferLock);
  return count;
}

// Dropped bytes stay in the buffer and are only added to skipRemaining, which moves the start that
// the next peek sees. Limiting n to what has arrived keeps later bytes from being skipped.
void scpi_link_dropFollowing(scpi_link_record* link, int32_t n) {
  pthread_mutex_lock(&link->bufferLock);
  const int32_t left = link->cmdFill - followingStart(link);
  if (n > left) n = left;
  if (n > 0) link->skipRemaining += static_cast<uint64_t>(n);
  pthread_mutex_unlock(&link->bufferLock);
}

void scpi_link_checkLinkList(scpi_link_record* list) {
  for (scpi_link_record* l = list; l; l = l->next) printd("    at %p link name: <%s>\n", static_cast<void*>(l), l->name);
}

int32_t scpi_link_isQueryEchoEnabled(const scpi_link_record* link) {
  return (link->flags & SCPI_LINK_FLAG_QUERY_ECHO) ? 1 : 0;
}
void scpi_link_enableQueryEcho(scpi_link_record* link) { link->flags |= SCPI_LINK_FLAG_QUERY_ECHO; }
void scpi_link_disableQueryEcho(scpi_link_record* link) { link->flags &= ~SCPI_LINK_FLAG_QUERY_ECHO; }

int32_t tqexecCheckQueryInterrupted(scpi_link_record* link) {
  if (link->keepAnswers) return 0;
  return link->ansFill > link->ansRead ? 1 : 0;
}

int32_t tqexecTQKOSignals() { return 1; }

// --- Transport side -------------------------------------------------------

namespace {

// Longest unit text looked at for ABORt or *RST, blanks included.
constexpr int32_t kStopUnitScan = 24;

// The unit that ends before cmd[end] (its terminator, or the END byte's
// successor) is ABORt or *RST.
bool isStopUnit(const char* cmd, int32_t end) {
  // Walks back to the previous terminator or the buffer start. For "*CLS; :abort\n" it stops
  // behind the ';', then blanks and the colon are stripped and "ABORT" is compared.
  int32_t begin = end;
  while (begin > 0 && end - begin < kStopUnitScan && cmd[begin - 1] != ';' && cmd[begin - 1] != '\n') --begin;
  if (begin > 0 && cmd[begin - 1] != ';' && cmd[begin - 1] != '\n') return false;  // too long for one
  while (begin < end && (std::isspace(static_cast<unsigned char>(cmd[begin])) || cmd[begin] == ':')) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(cmd[end - 1]))) --end;
  char word[6] = {};
  // Must precede the copy: word holds five characters and its NUL.
  if (end - begin > 5) return false;
  for (int32_t i = begin; i < end; ++i) word[i - begin] = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd[i])));
  return std::strcmp(word, "ABOR") == 0 || std::strcmp(word, "ABORT") == 0 || std::strcmp(word, "*RST") == 0;
}

// The n bytes just added at `from` complete an ABORt or *RST while a run holds
// the device access lock: ask it to stop now, since the unit itself runs only
// once the run has ended. The buffer lock is held.
void watchForStop(const scpi_link_record* link, int32_t from, int32_t n) {
  if (n <= 0 || tqstop_active() == 0) return;
  const int32_t to = from + n;
  // Only new bytes are searched for a terminator, but isStopUnit looks back into older ones, so
  // "AB" followed later by "ORT\n" is still found.
  for (int32_t i = from; i < to; ++i) {
    if ((link->cmd[i] == ';' || link->cmd[i] == '\n') && isStopUnit(link->cmd, i)) {
      tqstop_request();
      return;
    }
  }
  // A unit ended by END alone has no terminator in the buffer, so its end is the position behind
  // the last byte.
  if (link->endMark == to - 1 && isStopUnit(link->cmd, to)) tqstop_request();
}

}  // namespace

int32_t tqcommOpenCmd(scpi_link_record* link, char** pointer) {
  pthread_mutex_lock(&link->bufferLock);
  *pointer = link->cmd + link->cmdFill;
  // An answer of 0 still leaves the lock held, so tqcommCloseCmd must follow.
  return link->endMark >= 0 ? 0 : link->cmdCapacity - link->cmdFill;
}

void tqcommEndCmd(scpi_link_record* link, int32_t n) {
  // Must run before the close, while cmdFill is still the start of the new bytes: with cmdFill 10
  // and n 5 the mark is 14. A mark already set is kept.
  if (n > 0 && link->endMark < 0 && n <= link->cmdCapacity - link->cmdFill) link->endMark = link->cmdFill + n - 1;
}

void tqcommCloseCmd(scpi_link_record* link, int32_t n) {
  // A count beyond the room handed out would break the buffer's invariants.
  if (n > 0 && n <= link->cmdCapacity - link->cmdFill) {
    // The scan needs the old cmdFill as its start, so it comes before the advance.
    watchForStop(link, link->cmdFill, n);
    link->cmdFill += n;
  }
  pthread_mutex_unlock(&link->bufferLock);
}

// A short count is normal: with capacity 100 and cmdFill 90, 20 bytes offered give 10 taken, and
// the caller keeps the rest. A negative n takes nothing.
int32_t tqcommWriteCmd(scpi_link_record* link, const char* data, int32_t n) {
  pthread_mutex_lock(&link->bufferLock);
  int32_t room = link->cmdCapacity - link->cmdFill;
  int32_t taken = n < room ? n : room;
  if (taken < 0) taken = 0;
  if (taken > 0) {
    std::memcpy(link->cmd + link->cmdFill, data, static_cast<size_t>(taken));
    watchForStop(link, link->cmdFill, taken);
    link->cmdFill += taken;
  }
  pthread_mutex_unlock(&link->bufferLock);
  return taken;
}

int32_t tqcommPeekAns(scpi_link_record* link, char** pointer, int32_t* more) {
  pthread_mutex_lock(&link->bufferLock);
  *pointer = link->ans + link->ansRead;
  if (more) *more = link->more;
  return link->ansFill - link->ansRead;
}

// Relies on the lock taken by tqcommPeekAns, so no pass can alter the answer between the two
// calls.
int32_t tqcommClearAns(scpi_link_record* link, int32_t n, int32_t* more) {
  int32_t left = link->ansFill - link->ansRead;
  int32_t taken = n < left ? n : left;
  if (taken < 0) taken = 0;
  link->ansRead += taken;
  if (more) *more = link->more;
  pthread_mutex_unlock(&link->bufferLock);
  return taken;
}

void scpi_link_markCleared(scpi_link_record* link) {
  pthread_mutex_lock(&link->bufferLock);
  __atomic_store_n(&link->clearRequest, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&link->bufferLock);
}

// Reads the flag atomically without the buffer lock, so it can also be called by a thread that
// already holds it.
int32_t scpi_link_clearPending(scpi_link_record* link) {
  return link != nullptr ? __atomic_load_n(&link->clearRequest, __ATOMIC_ACQUIRE) : 0;
}

// The link's request is set before the global flag, so an executor woken by the flag finds the
// request in place. The two locks are taken one after the other, never nested.
void scpi_link_doHandle(scpi_link_record* link) {
  if (link) {
    pthread_mutex_lock(&link->handleLock);
    __atomic_store_n(&link->handleRequest, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&link->handleLock);
  }
  pthread_mutex_lock(&tqcommDoMutex);
  __atomic_store_n(&tqcommDo, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&tqcommDoMutex);
  // Signalled after the unlock, so the executor does not wake only to block on
  // the mutex. No wake-up is lost: it tests the flag under the mutex before it
  // waits.
  pthread_cond_signal(&tqcommDoCond);
}

// Call it after scpi_link_doHandle; with no request set it returns at once. The loop tests the
// request again because a condition wait may wake without cause.
void scpi_link_waitHandled(scpi_link_record* link) {
  pthread_mutex_lock(&link->handleLock);
  while (link->handleRequest) pthread_cond_wait(&link->handleCond, &link->handleLock);
  pthread_mutex_unlock(&link->handleLock);
}
