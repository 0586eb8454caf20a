#include "scpi/scpi_execute.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_frame_scan.h"

scpi_execute_hooks_record scpi_execute_hooks = {nullptr, nullptr, scpi_execute_devicePeriodic, nullptr};

namespace {

// End of the current period on CLOCK_MONOTONIC (zero at start), and the tick
// counter; both belong to the executor thread.
timespec abstime = {0, 0};
uint8_t tickCount = 0;

constexpr int64_t kNanosPerSecond = 1000000000;

bool reached(const timespec& now, const timespec& end) {
  if (now.tv_sec != end.tv_sec) return now.tv_sec > end.tv_sec;
  return now.tv_nsec >= end.tv_nsec;
}

void parserError(int32_t code) {
  if (scpi_execute_hooks.parserError) scpi_execute_hooks.parserError(code);
}

void handleEvent(scpi_link_record* link, int32_t code) {
  if (scpi_execute_hooks.event) scpi_execute_hooks.event(link, code);
}

int32_t minInt(int32_t a, int32_t b) { return a < b ? a : b; }

// A list reply that its stream keeps open: every later unit of the link waits
// until the stream has ended, so none is taken for a poll of the stream.
bool streamOpen(const scpi_link_record* link) { return link->replyOpen && link->listHook; }

// Room the parser gets for one reply: the answer capacity less the LF and
// terminator, whatever the answer already holds (the reply area takes it).
int32_t replyRoom(const scpi_link_record* link) {
  int32_t room = link->ansCapacity - 2;
  return room > 0 ? room : 0;
}

// Longest reply taken from the parser: the room plus the spare a list chunk
// may use. The reply area holds a separator in front of it and an LF behind.
int32_t replyLimit(const scpi_link_record* link) { return replyRoom(link) + SCPI_LINK_ANSWER_SPARE; }

// Appends n bytes to the output of the running pass: into the answer buffer
// as far as its capacity allows (*added counts them beyond ansFill), the rest
// into the carry. `src` is either inside the reply area (then the carry stays
// where the bytes are) or a constant of at most one byte.
void putBytes(scpi_link_record* link, const char* src, int32_t n, int32_t* added) {
  if (n <= 0) return;
  if (link->ansOverflow == 0) {
    int32_t room = link->ansCapacity - link->ansFill - *added;
    int32_t k = minInt(n, room > 0 ? room : 0);
    if (k > 0) std::memcpy(link->ans + link->ansFill + *added, src, static_cast<size_t>(k));
    *added += k;
    src += k;
    n -= k;
    if (n == 0) return;
    if (src >= link->reply && src < link->reply + link->ansCapacity + SCPI_LINK_REPLY_EXTRA) {
      link->carryStart = static_cast<int32_t>(src - link->reply);
    } else {
      std::memmove(link->reply, src, static_cast<size_t>(n));
      link->carryStart = 0;
    }
    link->ansOverflow = n;
    return;
  }
  char* dst = link->reply + link->carryStart + link->ansOverflow;
  if (dst != src) std::memmove(dst, src, static_cast<size_t>(n));
  link->ansOverflow += n;
}

// The owed terminator of the message's last reply becomes an LF; a block
// reply still being sent keeps it until its last byte is out.
void closeReply(scpi_link_record* link, int32_t* added) {
  if (link->replyOwed && !link->replyOpen && !link->blockReply) {
    putBytes(link, "\n", 1, added);
    link->replyOwed = 0;
  }
}

// A definite-length block ('#' header) is response data like any reply: a
// reply before it is joined to it by ';', and the message's ';' or LF follows
// its last byte. Other framings are raw streams and keep nothing around them
// but an owed LF in front.
void startBlockReply(scpi_link_record* link, int32_t* added) {
  if (!scpi_exec_sendingBlockData(link) || link->bdSend.headerText[0] != '#') return;
  if (link->replyOwed && !link->replyOpen) putBytes(link, ";", 1, added);
  link->replyOwed = 1;
  link->blockReply = 1;
}

// Runs one unit through the parser (or the list hook, which the parser hands
// the unit to) and puts its reply into the output.
void runUnit(scpi_link_record* link, char* unit, int32_t partial, int32_t* added) {
  const bool sendingBefore = scpi_exec_sendingBlockData(link);
  int32_t n = 0;
  char* out = link->reply + 1;  // reply[0] takes the ';' that joins it to the last reply
  out[0] = 0;
  if (scpi_execute_hooks.parser) n = scpi_execute_hooks.parser(link, unit, out, replyRoom(link), partial, 0);
  const bool hookAfter = link->listHook != nullptr;
  if (n > replyLimit(link)) n = replyLimit(link);
  if (n <= 0) {
    // The last call of a list stream may close it without bytes of its own.
    if (link->replyOpen && !hookAfter) link->replyOpen = 0;
    if (!sendingBefore) startBlockReply(link, added);
    return;
  }
  const int32_t bytes = (n == 1 && out[0] == 0) ? 0 : n;  // an empty reply has no bytes
  if (link->replyOwed && !link->replyOpen) {
    link->reply[0] = ';';
    putBytes(link, link->reply, bytes + 1, added);
  } else {
    putBytes(link, out, bytes, added);
  }
  link->replyOwed = 1;
  link->replyOpen = hookAfter ? 1 : 0;
  if (!sendingBefore) startBlockReply(link, added);
}

// Moves as much of the carry into the answer as its capacity allows.
void drainCarry(scpi_link_record* link) {
  if (link->ansOverflow <= 0) return;
  int32_t room = link->ansCapacity - link->ansFill;
  int32_t k = minInt(link->ansOverflow, room > 0 ? room : 0);
  if (k <= 0) return;
  std::memcpy(link->ans + link->ansFill, link->reply + link->carryStart, static_cast<size_t>(k));
  link->ansFill += k;
  link->carryStart += k;
  link->ansOverflow -= k;
  if (link->ansOverflow == 0) link->carryStart = 0;
}

void releaseRequester(scpi_link_record* link) {
  pthread_mutex_lock(&link->handleLock);
  __atomic_store_n(&link->handleRequest, 0, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&link->handleLock);
  // After the unlock, so the requester does not wake only to block on the
  // lock; it tests the request under the lock before it waits. Links live as
  // long as the process, so the condition outlives the waiter's return.
  pthread_cond_broadcast(&link->handleCond);
}

// Entered with the buffer lock held; returns with it released. A lost peer
// empties its link only: the device (and the sampler behind it) serves other
// clients' work.
void deviceClear(scpi_link_record* link) {
  // Taken, not just read: a clear asked for from here on is served by its
  // requester's own pass.
  const int32_t kind = __atomic_exchange_n(&link->clearRequest, 0, __ATOMIC_ACQ_REL);
  if (kind == SCPI_LINK_CLEAR_DEVICE) handleEvent(link, LINK_EVENT_DEVICE_CLEAR);
  printd("scpi_execute_link(): cancel bd receive and send\n");
  if (scpi_exec_receivingBlockData(link)) scpi_exec_cancelBlockDataReceive(link);
  if (scpi_exec_sendingBlockData(link)) scpi_exec_cancelBlockDataSend(link);
  printd("scpi_execute_link(): flushing link\n");
  scpi_link_flush(link);
  scpi_clearStoredPath(&link->headerPath);
  pthread_mutex_unlock(&link->bufferLock);
  printd("scpi_execute_link(): clear done\n");
  releaseRequester(link);
}

int32_t adjustMark(int32_t mark, int32_t consumed) {
  if (mark < 0 || mark < consumed) return -1;
  return mark - consumed;
}

}  // namespace

int32_t scpi_execute_devicePeriodic(DeviceRecord* device, uint32_t bitsOn, uint32_t count) {
  if (!device_hookRegistered(Device_periodic)) return 0;
  return Device_periodic(device, bitsOn, count);
}

uint8_t scpi_execute_tickCount() { return tickCount; }

void scpi_execute_resetPeriod() {
  abstime = {0, 0};
  tickCount = 0;
}

timespec scpi_execute_nextPeriodEnd(timespec now, int32_t periodMs) {
  if (periodMs < 0) periodMs = 0;
  timespec end;
  end.tv_sec = now.tv_sec + periodMs / 1000;
  int64_t ns = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(periodMs % 1000) * 1000000;
  if (ns >= kNanosPerSecond) {
    end.tv_sec += 1;
    ns = 0;
  }
  end.tv_nsec = static_cast<long>(ns);
  return end;
}

void openSynchronousDeviceAccess() { pthread_mutex_lock(&deviceAccessMutex); }
void closeSynchronousDeviceAccess() { pthread_mutex_unlock(&deviceAccessMutex); }

void scpi_executeNullLinkEvent(int32_t code) {
  openSynchronousDeviceAccess();
  handleEvent(nullptr, code);
  closeSynchronousDeviceAccess();
}

int32_t scpi_execute_linkProgramMessage(scpi_link_record* link, int32_t partial, int32_t* overflow) {
  int32_t added = 0;
  if (overflow) *overflow = 0;
  int32_t i = link->cmdConsumed;
  const int32_t end = link->cmdScan;
  if (i > end) {
    scpi_clearStoredPath(&link->headerPath);
    return 0;
  }
  char* cmd = link->cmd;
  int32_t unitStart = i;
  int32_t quote = 0;  // a ';' inside string data is text
  while (i <= end) {
    const char c = cmd[i];
    const bool terminator = (c == ';' && quote == 0) || c == '\n' || c == 0;
    bool endRule = false;
    if (i == end) {
      // The END byte belongs to its unit unless it is a terminator itself.
      if (i == link->endMark && !terminator)
        endRule = true;
      else
        cmd[i] = 0;
    } else if (terminator) {
      cmd[i] = 0;
    } else {
      quote = scpi_frame_quoteAfter(quote, c);
      ++i;
      continue;
    }
    quote = 0;
    // A reply waiting for the transport, an open list reply, or a block send
    // started by the last unit: the rest of the message waits.
    if (link->ansOverflow > 0 || streamOpen(link) || scpi_exec_sendingBlockData(link)) {
      if (scpi_exec_sendingBlockData(link)) closeReply(link, &added);
      link->cmdConsumed = unitStart;
      if (overflow) *overflow = link->ansOverflow;
      return added;
    }
    // A clear asked for meanwhile drops the rest of the message.
    if (scpi_link_clearPending(link) != 0) {
      link->cmdConsumed = end + 1;
      if (overflow) *overflow = link->ansOverflow;
      return added;
    }
    char saved = 0;
    if (endRule) {
      saved = cmd[i + 1];
      cmd[i + 1] = 0;
    }
    // Only the unit that ends at the cut is a piece of an unfinished one; the
    // units before it are complete.
    runUnit(link, cmd + unitStart, (partial && i == end) ? 1 : 0, &added);
    if (endRule) cmd[i + 1] = saved;
    ++i;
    unitStart = i;
  }
  closeReply(link, &added);
  scpi_clearStoredPath(&link->headerPath);
  link->cmdConsumed = end + 1;
  if (overflow) *overflow = link->ansOverflow;
  return added;
}

namespace {

// What a step of the pass leaves: go on with the next round, end the pass,
// or the pass is over because a device clear has been served.
enum class Step { Next, EndPass, Cleared };

// The pass over one link. The scan, the consumed count and the framing marks
// are working copies; the pass writes them back at its end.
struct Pass {
  scpi_link_record* link;
  char* cmd;
  int32_t fill;     // bytes present at the pass start; later ones wait
  int32_t scan;     // next byte to frame
  int32_t consumed; // bytes used up in this pass
  scpi_frame_scan_state frame;
  int32_t added;    // answer bytes of the last step, not yet in ansFill
  bool polled;      // the list stream had its poll of this pass
};

// Takes the buffer lock back after an unlocked step. A device clear asked
// for meanwhile is served at once (and releases the lock).
Step relock(scpi_link_record* link) {
  pthread_mutex_lock(&link->bufferLock);
  if (!scpi_link_clearPending(link)) return Step::Next;
  deviceClear(link);
  return Step::Cleared;
}

// Moves the unread answer bytes to the front of the answer buffer.
void compactAnswer(scpi_link_record* link) {
  if (link->ansRead <= 0) return;
  int32_t unread = link->ansFill - link->ansRead;
  if (unread > 0) std::memmove(link->ans, link->ans + link->ansRead, static_cast<size_t>(unread));
  link->ansFill = unread;
  link->ansRead = 0;
}

// Hands the bytes behind the scan position to the running receive, or drops
// them while payload that nobody receives is still to be skipped.
Step takeBlockPayload(Pass& p) {
  scpi_link_record* link = p.link;
  link->cmdScan = p.scan;
  if (p.scan >= p.fill) {
    // A block of no payload bytes ends without input.
    if (scpi_exec_receivingBlockData(link)) {
      pthread_mutex_unlock(&link->bufferLock);
      scpi_exec_handleBlockDataReceive(link, reinterpret_cast<const uint8_t*>(p.cmd + p.scan), 0);
      if (relock(link) == Step::Cleared) return Step::Cleared;
      if (!scpi_exec_receivingBlockData(link)) return Step::Next;
    }
    return Step::EndPass;
  }
  const int32_t count = p.fill - p.scan;
  pthread_mutex_unlock(&link->bufferLock);
  int32_t taken;
  if (scpi_exec_receivingBlockData(link)) {
    taken = scpi_exec_handleBlockDataReceive(link, reinterpret_cast<const uint8_t*>(p.cmd + p.scan), count);
  } else {
    uint64_t k = link->skipRemaining < static_cast<uint64_t>(count) ? link->skipRemaining : static_cast<uint64_t>(count);
    link->skipRemaining -= k;
    taken = static_cast<int32_t>(k);
  }
  pthread_mutex_lock(&link->bufferLock);
  if (taken < 0) taken = 0;
  if (taken > count) taken = count;
  p.scan += taken;
  p.consumed = p.scan;
  if (scpi_link_clearPending(link)) {
    deviceClear(link);
    return Step::Cleared;
  }
  // A receive that took nothing and still runs would spin; the bytes wait
  // for the next pass.
  if (taken == 0 && scpi_exec_receivingBlockData(link)) return Step::EndPass;
  return Step::Next;
}

// Lets the running send fill the free part of the answer buffer.
Step sendBlockPiece(Pass& p) {
  scpi_link_record* link = p.link;
  const int32_t room = link->ansCapacity - link->ansFill;
  if (room <= 0) return Step::EndPass;
  char* at = link->ans + link->ansFill;
  pthread_mutex_unlock(&link->bufferLock);
  int32_t n = scpi_exec_handleBlockDataSend(link, reinterpret_cast<uint8_t*>(at), room);
  pthread_mutex_lock(&link->bufferLock);
  p.added = n < 0 ? 0 : minInt(n, room);
  if (scpi_link_clearPending(link)) {
    deviceClear(link);
    return Step::Cleared;
  }
  // A step that wrote nothing and still runs would spin.
  if (scpi_exec_sendingBlockData(link)) return p.added == 0 ? Step::EndPass : Step::Next;
  if (link->blockReply) {
    // The block reply is out: its message's terminator follows it (the
    // message's later units join it with ';' instead).
    link->blockReply = 0;
    if (link->msgEnd < 0) closeReply(link, &p.added);
  }
  return Step::Next;
}

// Frames the bytes behind the scan position; a message end found becomes
// the link's waiting message. Answers whether one was found.
bool findMessage(Pass& p) {
  scpi_link_record* link = p.link;
  const scpi_frame_stop stop = scpi_frame_scan(p.cmd, p.scan, p.fill, link->endMark, &p.frame);
  p.scan = stop.at;
  if (stop.kind == SCPI_FRAME_MORE) return false;
  link->msgEnd = stop.at;
  link->msgPartial = 0;
  link->msgBlock = stop.kind == SCPI_FRAME_BLOCK ? 1 : 0;
  link->msgBlockLength = stop.blockLength;
  return true;
}

// Hands a pending link event to the event handler.
Step serveEvent(Pass& p) {
  scpi_link_record* link = p.link;
  const int32_t event = link->pendingEvent;
  link->pendingEvent = 0;
  link->cmdScan = p.scan;
  if (!event) return Step::Next;
  pthread_mutex_unlock(&link->bufferLock);
  handleEvent(link, event);
  return relock(link);
}

// A full buffer without a message end: the message up to the last comma
// becomes a partial one, or everything is dropped with -350.
enum class Cut { None, Partial, Dropped };
Cut cutMessages(Pass& p) {
  scpi_link_record* link = p.link;
  const int32_t cut = scpi_frame_cutPoint(p.fill, link->cmdCapacity, p.consumed, &p.frame);
  if (cut >= 0) {
    link->msgEnd = cut;
    link->msgPartial = 1;
    link->msgBlock = 0;
    link->msgBlockLength = 0;
    return Cut::Partial;
  }
  if (cut != SCPI_FRAME_DROP) return Cut::None;
  printd("Command buffer full!\n");
  parserError(SCPI_ERROR_QUEUE_OVERFLOW);
  // The rest of the message follows: it is dropped up to the terminator
  // (discardRest), so text after the cut never runs as commands. The scan
  // keeps its string state; a header begun at the end stays for its digits.
  link->discarding = 1;
  p.scan = p.fill;
  p.consumed = p.frame.headerMark >= 0 ? p.frame.headerMark : p.fill;
  p.frame.lastComma = -1;
  return Cut::Dropped;
}

// Drops the rest of an overlong message: up to and including its LF or END
// byte; a block inside it is skipped whole. Answers whether the message
// ended.
bool discardRest(Pass& p) {
  scpi_link_record* link = p.link;
  const scpi_frame_stop stop = scpi_frame_scan(p.cmd, p.scan, p.fill, link->endMark, &p.frame);
  p.scan = stop.at;
  if (stop.kind == SCPI_FRAME_MORE) {
    p.consumed = p.frame.headerMark >= 0 ? p.frame.headerMark : p.fill;
    p.frame.lastComma = -1;
    return false;
  }
  if (stop.kind == SCPI_FRAME_BLOCK) {
    link->skipRemaining = stop.blockLength;
  } else {
    p.scan = stop.at + 1;
    link->discarding = 0;
  }
  p.consumed = p.scan;
  scpi_frame_resetState(&p.frame);
  return link->discarding == 0;
}

// An open list reply: lets the hook produce its next chunk.
Step pollListStream(Pass& p) {
  scpi_link_record* link = p.link;
  p.polled = true;
  pthread_mutex_unlock(&link->bufferLock);
  char unit[1] = {0};
  runUnit(link, unit, 0, &p.added);
  // Units of the message still waiting join the list reply with ';'.
  if (link->msgEnd < 0) {
    closeReply(link, &p.added);
    scpi_clearStoredPath(&link->headerPath);
  }
  return relock(link);
}

// The waiting message ran to its end: its bytes are used up (a block's data
// begin at its end byte), and payload that no command receives is skipped.
void finishMessage(Pass& p, int32_t msgEnd, bool block) {
  scpi_link_record* link = p.link;
  p.scan = block ? msgEnd : msgEnd + 1;
  p.consumed = p.scan;
  if (block && !scpi_exec_receivingBlockData(link)) {
    printd("scpi_execute_link(): block of %u bytes without receiver skipped\n", link->msgBlockLength);
    link->skipRemaining = link->msgBlockLength;
    parserError(SCPI_ERROR_EXECUTION);
  }
  link->msgEnd = -1;
  link->msgPartial = 0;
  link->msgBlock = 0;
  link->msgBlockLength = 0;
  scpi_frame_resetState(&p.frame);
}

// Runs the waiting message (or the rest of it) from the consumed position to
// its end byte.
Step runUnits(Pass& p) {
  scpi_link_record* link = p.link;
  const int32_t msgEnd = link->msgEnd;
  const bool block = link->msgBlock != 0;
  link->cmdConsumed = p.consumed;
  link->cmdScan = msgEnd;
  pthread_mutex_unlock(&link->bufferLock);
  char saved = 0;
  if (block) {
    saved = p.cmd[msgEnd];
    p.cmd[msgEnd] = 0;
  }
  int32_t overflow = 0;
  p.added = scpi_execute_linkProgramMessage(link, link->msgPartial, &overflow);
  if (block) p.cmd[msgEnd] = saved;
  pthread_mutex_lock(&link->bufferLock);
  if (link->cmdConsumed > msgEnd)
    finishMessage(p, msgEnd, block);
  else
    p.consumed = link->cmdConsumed;
  link->cmdScan = p.scan;
  if (scpi_link_clearPending(link)) {
    link->ansFill += p.added;
    deviceClear(link);
    return Step::Cleared;
  }
  return Step::Next;
}

// One round of the pass (buffer lock held).
Step passRound(Pass& p) {
  scpi_link_record* link = p.link;
  link->cmdConsumed = p.consumed;
  link->ansFill += p.added;
  p.added = 0;
  // A reply waiting for the transport holds back everything but events; an
  // open list reply holds back every unit but the stream's polls.
  const bool carry = link->ansOverflow > 0;
  const bool stream = streamOpen(link);

  if (!carry && (scpi_exec_receivingBlockData(link) || link->skipRemaining > 0)) return takeBlockPayload(p);
  if (!carry && scpi_exec_sendingBlockData(link)) return sendBlockPiece(p);

  if (!carry && !stream && link->discarding) {
    const bool ended = discardRest(p);
    if (serveEvent(p) == Step::Cleared) return Step::Cleared;
    return ended ? Step::Next : Step::EndPass;
  }

  // Look for the next message unless one is waiting for the rest of its units.
  bool run = false;
  if (!carry && !stream) run = link->msgEnd >= 0 || findMessage(p);
  if (serveEvent(p) == Step::Cleared) return Step::Cleared;
  if (carry) return Step::EndPass;
  if (!run && !stream) {
    const Cut cut = cutMessages(p);
    if (cut == Cut::Dropped) return Step::Next;
    run = cut == Cut::Partial;
  }
  if (!run) {
    if (!p.polled && stream) return pollListStream(p);
    return Step::EndPass;
  }
  return runUnits(p);
}

// End of the pass (buffer lock held): drops the consumed bytes, keeps the
// marks relative to the rest and releases the lock.
void endPass(Pass& p) {
  scpi_link_record* link = p.link;
  const int32_t c = p.consumed;
  link->ansFill += p.added;
  const int32_t fill = link->cmdFill;
  if (c > 0) {
    if (fill > c) std::memmove(p.cmd, p.cmd + c, static_cast<size_t>(fill - c));
    link->cmdFill = fill - c;
  }
  link->cmdScan = p.scan - c;
  link->endMark = adjustMark(link->endMark, c);
  link->lastComma = adjustMark(p.frame.lastComma, c);
  link->blockHeaderMark = adjustMark(p.frame.headerMark, c);
  link->scanQuote = p.frame.quote;
  if (link->msgEnd >= 0) link->msgEnd -= c;
  link->more = (link->ansOverflow > 0 || streamOpen(link) || scpi_exec_sendingBlockData(link)) ? 1 : 0;
  link->cmdConsumed = 0;
  pthread_mutex_unlock(&link->bufferLock);
}

}  // namespace

void scpi_execute_link(scpi_link_record* link) {
  pthread_mutex_lock(&link->handleLock);
  const int32_t request = link->handleRequest;
  pthread_mutex_unlock(&link->handleLock);
  if (!request) return;

  pthread_mutex_lock(&link->bufferLock);
  if (scpi_link_clearPending(link)) {
    deviceClear(link);
    return;
  }
  compactAnswer(link);
  drainCarry(link);
  Pass p{link, link->cmd, link->cmdFill, link->cmdScan, 0,
         {link->lastComma, link->blockHeaderMark, link->scanQuote}, 0, false};
  for (;;) {
    const Step step = passRound(p);
    if (step == Step::Cleared) return;
    if (step == Step::EndPass) break;
  }
  endPass(p);
  releaseRequester(link);
}

void scpi_execute(scpi_link_record* list, DeviceRecord* device, int32_t periodMs) {
  if (periodMs < 0) periodMs = 0;
  if (periodMs > 4294967) periodMs = 4294967;  // the period in microseconds fits 32 bits

  pthread_mutex_lock(&tqcommDoMutex);
  if (!tqcommDo) pthread_cond_timedwait(&tqcommDoCond, &tqcommDoMutex, &abstime);
  __atomic_store_n(&tqcommDo, 0, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&tqcommDoMutex);

  pthread_mutex_lock(&deviceAccessMutex);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (reached(now, abstime)) {
    const uint8_t old = tickCount;
    const uint8_t count = static_cast<uint8_t>(old + 1);
    tickCount = count;
    if (scpi_execute_hooks.periodic)
      scpi_execute_hooks.periodic(device, static_cast<uint32_t>(count & static_cast<uint8_t>(~old)), count);
    tqstuff_serveDeferredCall(static_cast<uint32_t>(periodMs) * 1000u);
    abstime = scpi_execute_nextPeriodEnd(now, periodMs);
  }
  for (scpi_link_record* link = list; link; link = link->next) scpi_execute_link(link);
  pthread_mutex_unlock(&deviceAccessMutex);
}

// --- Passes asked for by a transport --------------------------------------

void scpi_execute_serve(scpi_link_record* link) {
  pthread_mutex_lock(&link->handleLock);
  __atomic_store_n(&link->handleRequest, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&link->handleLock);
  // The executor may take the request first: it holds the device access
  // lock for its whole pass, so that pass is over once the lock is ours, and
  // this one finds no request.
  pthread_mutex_lock(&deviceAccessMutex);
  scpi_execute_link(link);
  pthread_mutex_unlock(&deviceAccessMutex);
}

void tqcommEvent(scpi_link_record* link, int32_t code) {
  if (!link) {
    scpi_executeNullLinkEvent(code);
    return;
  }
  pthread_mutex_lock(&link->bufferLock);
  link->pendingEvent = code;
  pthread_mutex_unlock(&link->bufferLock);
  scpi_execute_serve(link);
}

namespace {

// Without the buffer lock, which a transport holds through a blocking read:
// the request (and a device clear's stop behind it) is never held up by one.
// A device clear asked for meanwhile stays one.
void requestClear(scpi_link_record* link, int32_t kind) {
  int32_t now = __atomic_load_n(&link->clearRequest, __ATOMIC_ACQUIRE);
  while (now != SCPI_LINK_CLEAR_DEVICE &&
         !__atomic_compare_exchange_n(&link->clearRequest, &now, kind, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

}  // namespace

void tqcommClear(scpi_link_record* link) {
  printd("tqcommClear()\n");
  requestClear(link, SCPI_LINK_CLEAR_DEVICE);
  scpi_execute_serve(link);
  printd("tqcommClear(): done\n");
}

void tqcommDeviceClear(scpi_link_record* link) {
  printd("tqcommDeviceClear()\n");
  // The clear is marked before the stop is raised: the stopped unit then
  // finds it pending and drops its error with its answer, however soon after
  // the stop it ends.
  requestClear(link, SCPI_LINK_CLEAR_DEVICE);
  tqstop_request();
  scpi_execute_serve(link);
}

void tqcommLinkLost(scpi_link_record* link) {
  printd("tqcommLinkLost()\n");
  requestClear(link, SCPI_LINK_CLEAR_LINK);
  scpi_execute_serve(link);
}

void scpi_execute_commandFile(scpi_link_record* link, const char* path) {
  FILE* file = tqfopen(path, "r");
  if (!file) return;
  for (;;) {
    char* at = nullptr;
    const int32_t room = tqcommOpenCmd(link, &at);
    int32_t got = 0;
    bool lineEnd = false;
    bool eof = false;
    while (got < room - 1) {
      int c = std::getc(file);
      if (c == EOF) {
        eof = true;
        break;
      }
      at[got++] = static_cast<char>(c);
      if (c == '\n') {
        lineEnd = true;
        break;
      }
    }
    if (!lineEnd && !eof) {
      // The line does not fit the command buffer: drop it whole, with what
      // the buffer held before it, so that the file goes on.
      scpi_link_flush(link);
      tqcommCloseCmd(link, 0);
      int c;
      while ((c = std::getc(file)) != EOF && c != '\n') {
      }
      printd("scpi_execute_commandFile(): line too long, dropped\n");
      openSynchronousDeviceAccess();
      parserError(SCPI_ERROR_QUEUE_OVERFLOW);
      closeSynchronousDeviceAccess();
      if (c == EOF) break;
      continue;
    }
    tqcommCloseCmd(link, got);
    int32_t more = 0;
    do {
      scpi_execute_serve(link);
      char* answer = nullptr;
      int32_t count = tqcommPeekAns(link, &answer, &more);
      if (count > 0) std::fwrite(answer, 1, static_cast<size_t>(count), stdout);
      tqcommClearAns(link, count, &more);
    } while (more);
    std::fflush(stdout);
    if (eof) break;
  }
  std::fclose(file);
}
