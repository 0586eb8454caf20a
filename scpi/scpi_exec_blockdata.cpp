/*
 * Moves one block per direction through a link in steps, as bytes arrive or answer room becomes
 * free. A start function fills bdReceive or bdSend and sets its flags; nonzero flags block another
 * start in that direction. Each step then advances position through the header and the payload,
 * and the step that reaches the end calls the stop function, which settles the file, clears the
 * flags and runs the done function. The framing of a send must be settled between its start and
 * its first step, because position counts header bytes as well.
 */
#include "scpi/scpi_exec_blockdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

// Without an installed hook the code is dropped.
void reportError(int32_t code) {
  if (scpi_execute_hooks.parserError) scpi_execute_hooks.parserError(code);
}

// With a header text the executor has already consumed the ASCII header, so the stream starts at
// the payload and the size is 0. The sum is 64-bit because a peer's L near the 32-bit limit would
// wrap when 8 is added.
uint64_t receiveHeaderSize(const scpi_blockdata_transfer* t) {
  if (t->headerText[0]) return 0;
  return static_cast<uint64_t>(t->binaryHeaderLength) + 8;
}

// Unlike on a receive, the header text itself is part of this stream: "#3123" counts 5 bytes.
uint64_t sendHeaderSize(const scpi_blockdata_transfer* t) {
  if (t->headerText[0]) return std::strlen(t->headerText);
  return static_cast<uint64_t>(t->binaryHeaderLength) + 8;
}

// Only the low two bits of the index count, so a caller may pass an offset into a row of words:
// index 5 picks bits 8 to 15.
uint8_t wordByte(uint32_t word, uint64_t index) { return static_cast<uint8_t>(word >> (8 * (index & 3))); }

// Sources that only read memory need not be drained on a cancel.
bool drainsOnCancel(const scpi_blockdata_transfer* t) {
  // A file send has no data function, so it is not drained either.
  return t->data && t->data != scpi_exec_bdSend_memoryHandler && t->data != scpi_exec_bdSend_fragmentedMemoryHandler;
}

// Receive state that makes the stream complete: header in (binary framing)
// and every payload byte handled.
bool receiveComplete(const scpi_blockdata_transfer* t) {
  const uint64_t h = receiveHeaderSize(t);
  if (!t->headerText[0] && t->position < h) return false;
  return t->position >= h + t->payloadLength;
}

// Common end of completed, broken and cancelled receives; keep says whether the staged file may
// replace the target. A kept block with a name but no active staged file is one whose staging
// failed at the start, and its error is queued here. A receive that only discards has an empty
// name and stays silent.
void finishReceive(scpi_link_record* link, bool keep) {
  scpi_blockdata_transfer* t = &link->bdReceive;
  if (staged_file_active(&t->staged)) {
    if (keep) {
      const int32_t r = staged_file_commit(&t->staged, t->load, t->loadContext);
      if (r != 0) reportError(r == STAGED_FILE_FAILED ? SCPI_ERROR_EXECUTION : r);
    } else {
      staged_file_rollback(&t->staged);
    }
  } else if (keep && t->name[0]) {
    // The block arrived but had nowhere to go.
    reportError(SCPI_ERROR_EXECUTION);
  }
  // The file system is given back only after the commit or rollback, since both work on files
  // inside it.
  if (t->flags & SCPI_BD_TQ_WRITABLE) tqstuffProtectTq();
  if (t->flags & SCPI_BD_ROOT_WRITABLE) tqstuffProtectRoot();
  const bool active = (t->flags & SCPI_BD_ACTIVE) != 0;
  // Cleared before the callback, so done may start the next receive on this link. The name it gets
  // points into this record and is overwritten by such a start.
  t->flags = 0;
  if (active && t->done) t->done(t->doneContext, t->name);
}

}  // namespace

// Forgets the file and the staged state without closing them, so it may only be used on an idle
// record. The fragment table and the binary header area are not touched; a record that was not
// zeroed needs scpi_exec_bd_clearFragments before the first append.
int32_t scpi_exec_initBlockDataConfig(scpi_blockdata_transfer* transfer) {
  transfer->flags = 0;
  transfer->position = 0;
  transfer->binaryHeaderLength = 0;
  transfer->payloadLength = 0;
  std::memset(transfer->headerText, 0, sizeof transfer->headerText);
  transfer->file = nullptr;
  staged_file_init(&transfer->staged);
  transfer->load = nullptr;
  transfer->loadContext = nullptr;
  transfer->done = nullptr;
  transfer->doneContext = nullptr;
  transfer->data = nullptr;
  transfer->dataContext = nullptr;
  std::memset(transfer->name, 0, sizeof transfer->name);
  return 0;
}

int32_t scpi_exec_receivingBlockData(const scpi_link_record* link) { return link->bdReceive.flags != 0 ? 1 : 0; }
int32_t scpi_exec_sendingBlockData(const scpi_link_record* link) { return link->bdSend.flags != 0 ? 1 : 0; }

namespace {

// Common start of receives. A null path means consume and drop. Every refusal comes before the
// record is changed, so a refused start leaves it as it was.
int32_t startReceive(scpi_link_record* link, const char* path, staged_file_loader load, void* loadContext,
                     scpi_bd_done_function done, void* doneContext, const char* headerText) {
  scpi_blockdata_transfer* t = &link->bdReceive;
  if (t->flags) {
    printd("scpi_exec_startBdReceive_file(): a receive is running\n");
    return SCPI_ERROR_EXECUTION;
  }
  if (path && (std::strlen(path) >= static_cast<size_t>(SCPI_BD_NAME_SIZE) || !staged_file_accepts(path))) {
    printd("scpi_exec_startBdReceive_file(): path refused\n");
    return SCPI_ERROR_EXECUTION;
  }
  uint32_t payload = 0;
  int32_t headerSize = 0;
  if (headerText && headerText[0]) {
    // The bounded length keeps the scan within 13 bytes even if the terminator is missing.
    const int32_t n = static_cast<int32_t>(strnlen(headerText, SCPI_BD_HEADER_SIZE));
    if (tqscpi_isArbitraryBlock(headerText, n) != 1) return SCPI_ERROR_EXECUTION;
    // For "#3123" the digit 3 gives a header size of 5, and characters 2 to 4 build N = 123. Nine
    // digits at most keep N within 32 bits.
    headerSize = headerText[1] - '0' + 2;
    for (int32_t i = 2; i < headerSize; ++i) payload = payload * 10u + static_cast<uint32_t>(headerText[i] - '0');
  }
  scpi_exec_initBlockDataConfig(t);
  // Copies the header without what follows it; the zeros from the initialisation terminate it.
  // Without a header text nothing is copied, and the empty field selects the binary framing.
  std::memcpy(t->headerText, headerText ? headerText : "", static_cast<size_t>(headerSize));
  t->payloadLength = payload;
  t->done = done;
  t->doneContext = doneContext;
  t->flags = SCPI_BD_ACTIVE;
  if (!path) return 0;
  std::memcpy(t->name, path, std::strlen(path) + 1);
  t->load = load;
  t->loadContext = loadContext;
  // The file system must be writable before staging begins, because the temporary file is created
  // beside the target.
  if (tqstuffIsTqFile(path)) {
    t->flags |= SCPI_BD_TQ_WRITABLE;
    tqstuffWriteTq();
  } else if (tqstuffIsRootFile(path)) {
    t->flags |= SCPI_BD_ROOT_WRITABLE;
    tqstuffWriteRoot();
  }
  // A staging failure still answers 0 and leaves the transfer active: the payload is coming anyway
  // and would otherwise be taken for commands.
  if (staged_file_begin(&t->staged, path) != 0) {
    printd("scpi_exec_startBdReceive_file(): cannot stage <%s>, the block is dropped\n", path);
  }
  return 0;
}

}  // namespace

int32_t scpi_exec_startBdReceive_file(scpi_link_record* link, const char* path, scpi_bd_done_function done,
                                      void* doneContext, const char* headerText) {
  // Refused here because startReceive would take a null path as a request to discard the block.
  if (!path) return SCPI_ERROR_EXECUTION;
  return startReceive(link, path, nullptr, nullptr, done, doneContext, headerText);
}

int32_t scpi_exec_startBdReceive_loaded(scpi_link_record* link, const char* path, staged_file_loader load,
                                        void* loadContext, const char* headerText) {
  if (!path) return SCPI_ERROR_EXECUTION;
  return startReceive(link, path, load, loadContext, nullptr, nullptr, headerText);
}

void scpi_exec_consumeBinaryPayload(scpi_link_record* link) {
  if (link != nullptr && !link->bdReceive.flags) startReceive(link, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Sets a plain binary framing with L = 0. The fragment table is left alone, since a fragmented
// send passes that very table as its data context.
int32_t scpi_exec_startBdSend_handler(scpi_link_record* link, uint32_t payloadLength, scpi_bd_data_function data,
                                      void* dataContext, scpi_bd_done_function done, void* doneContext) {
  scpi_blockdata_transfer* t = &link->bdSend;
  if (t->flags) {
    printd("scpi_exec_startBdSend_handler(): a send is running\n");
    return SCPI_ERROR_EXECUTION;
  }
  t->flags = SCPI_BD_ACTIVE;
  t->position = 0;
  t->binaryHeaderLength = 0;
  t->payloadLength = payloadLength;
  std::memset(t->headerText, 0, sizeof t->headerText);
  std::memset(t->name, 0, sizeof t->name);
  t->file = nullptr;
  t->data = data;
  t->dataContext = dataContext;
  t->done = done;
  t->doneContext = doneContext;
  return 0;
}

int32_t scpi_exec_startBdSend_memory(scpi_link_record* link, uint32_t payloadLength, const void* pointer,
                                     scpi_bd_done_function done, void* doneContext) {
  // The cast only fits the context type; the handler reads through the pointer and does not write.
  // The memory must stay valid until the send stops.
  return scpi_exec_startBdSend_handler(link, payloadLength, scpi_exec_bdSend_memoryHandler, const_cast<void*>(pointer),
                                       done, doneContext);
}

int32_t scpi_exec_bdSend_memoryHandler(void* base, uint32_t count, uint32_t offset, uint8_t* buffer) {
  // Has no bounds check of its own and relies on the send step never asking beyond the payload
  // length.
  std::memcpy(buffer, static_cast<const uint8_t*>(base) + offset, count);
  return static_cast<int32_t>(count);
}

void scpi_exec_bd_clearFragments(scpi_link_record* link) {
  // The table of a running send stays as it is.
  if (link->bdSend.flags) return;
  for (scpi_bd_fragment& f : link->bdSend.fragments) f = {nullptr, 0};
}

int32_t scpi_exec_bd_appendFragment(scpi_link_record* link, uint32_t length, const void* pointer) {
  // A null pointer marks a free slot, so it cannot be stored. This keeps the used slots
  // contiguous, which the header loop of the fragmented start depends on.
  if (link->bdSend.flags || !pointer) return SCPI_ERROR_EXECUTION;
  for (scpi_bd_fragment& f : link->bdSend.fragments) {
    if (!f.pointer) {
      f.pointer = static_cast<const uint8_t*>(pointer);
      f.length = length;
      return 0;
    }
  }
  return SCPI_ERROR_EXECUTION;
}

int32_t scpi_exec_startBdSend_fragmentedMemory(scpi_link_record* link, scpi_bd_done_function done,
                                               void* doneContext) {
  scpi_blockdata_transfer* t = &link->bdSend;
  uint64_t total = 0;
  // Summed in 64 bits, because eight 32-bit lengths can exceed what N can hold.
  for (const scpi_bd_fragment& f : t->fragments) total += f.length;
  if (total > UINT32_MAX) return SCPI_ERROR_EXECUTION;
  // The header area is written only after a successful start: the start resets L to 0, and a
  // refusal must not alter the header of the running send.
  int32_t r = scpi_exec_startBdSend_handler(link, static_cast<uint32_t>(total), scpi_exec_bdSend_fragmentedMemoryHandler,
                                            t->fragments, done, doneContext);
  if (r != 0) return r;
  t->binaryHeader[0] = 1;
  t->binaryHeaderLength = 4;
  // Fragments of 100 and 50 bytes give the area 1, 100, 50, so L = 12, N = 150 and the payload
  // starts at stream byte 20.
  for (int32_t i = 0; i < SCPI_BD_FRAGMENTS && t->fragments[i].pointer; ++i) {
    t->binaryHeader[1 + i] = t->fragments[i].length;
    t->binaryHeaderLength += 4;
  }
  return 0;
}

int32_t scpi_exec_bdSend_fragmentedMemoryHandler(void* table, uint32_t count, uint32_t offset, uint8_t* buffer) {
  const scpi_bd_fragment* fragments = static_cast<const scpi_bd_fragment*>(table);
  uint64_t base = 0;
  for (int32_t i = 0; i < SCPI_BD_FRAGMENTS; ++i) {
    const scpi_bd_fragment& f = fragments[i];
    // With fragments of 100 and 50 bytes, offset 120 and count 64, the second fragment matches: 20
    // bytes lie behind, 30 are left, so 30 are copied. The send step advances by that number and
    // asks again later. A fragment of length 0 never matches and is passed over.
    if (offset < base + f.length) {
      const uint64_t inside = offset - base;
      const uint64_t left = f.length - inside;
      const uint32_t n = static_cast<uint32_t>(count < left ? count : left);
      if (f.pointer)
        std::memcpy(buffer, f.pointer + inside, n);
      else
        std::memset(buffer, 0, n);
      return static_cast<int32_t>(n);
    }
    base += f.length;
  }
  return 0;
}

int32_t scpi_exec_startBdSend_file(scpi_link_record* link, const char* path, scpi_bd_done_function done,
                                   void* doneContext) {
  scpi_blockdata_transfer* t = &link->bdSend;
  if (!path || std::strlen(path) >= static_cast<size_t>(SCPI_BD_NAME_SIZE)) return SCPI_ERROR_EXECUTION;
  // Started with N = 0 and completed once the size is known. Starting before the open keeps a
  // refused call from replacing the file of a running send.
  int32_t r = scpi_exec_startBdSend_handler(link, 0, nullptr, nullptr, done, doneContext);
  if (r != 0) return r;
  std::memcpy(t->name, path, std::strlen(path) + 1);
  t->file = tqfopen(path, "rb");
  if (t->file) {
    struct stat st;
    // N must be known before the header goes out, so only a regular file whose size fits 32 bits
    // is used; otherwise the block stays empty.
    if (::fstat(::fileno(t->file), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
      t->payloadLength = static_cast<uint32_t>(st.st_size);
    } else {
      std::fclose(t->file);
      t->file = nullptr;
    }
  }
  if (!t->file) printd("scpi_exec_startBdSend_file(): cannot open <%s>, empty block\n", path);
  return 0;
}

int32_t scpi_exec_bdSend_asciiHeader(scpi_link_record* link) {
  scpi_blockdata_transfer* t = &link->bdSend;
  if (t->binaryHeaderLength != 0) return SCPI_ERROR_EXECUTION;
  // The digit count is a single digit: N of 10 digits has no ASCII header.
  if (t->payloadLength > 999999999u) return SCPI_ERROR_EXECUTION;
  char digits[11];
  int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(t->payloadLength));
  t->headerText[0] = '#';
  // n is at most 9 here, so it fits one character: N = 123 gives '3' and the header "#3123".
  t->headerText[1] = static_cast<char>('0' + n);
  // The copied terminator matters, because sendHeaderSize measures the header with strlen.
  std::memcpy(t->headerText + 2, digits, static_cast<size_t>(n) + 1);
  return 0;
}

int32_t scpi_exec_handleBlockDataReceive(scpi_link_record* link, const uint8_t* bytes, int32_t count) {
  scpi_blockdata_transfer* t = &link->bdReceive;
  if (!(t->flags & SCPI_BD_ACTIVE) || count < 0) return 0;
  int32_t taken = 0;
  if (!t->headerText[0]) {
    // The limit is evaluated anew for each byte because L grows while it is read; it is never
    // below 8, so the four bytes of L always come in. With L = 4, bytes 0 to 3 give L, 4 to 7 are
    // skipped and 8 to 11 give N.
    while (taken < count && t->position < static_cast<uint64_t>(t->binaryHeaderLength) + 8) {
      const uint64_t p = t->position;
      const uint32_t b = bytes[taken];
      if (p < 4) {
        t->binaryHeaderLength |= b << (8 * p);
      } else if (p >= static_cast<uint64_t>(t->binaryHeaderLength) + 4) {
        t->payloadLength |= b << (8 * (p - 4 - t->binaryHeaderLength));
      }
      ++t->position;
      ++taken;
    }
    // The header may be split over several calls; the partial L and N wait in the record.
    if (t->position < static_cast<uint64_t>(t->binaryHeaderLength) + 8) return taken;
  }
  const uint64_t end = receiveHeaderSize(t) + t->payloadLength;
  if (t->position < end && taken < count) {
    const uint64_t want = end - t->position;
    // Stops at the end of the block, so bytes after it stay with the caller as the next input.
    const int32_t n = static_cast<int32_t>(want < static_cast<uint64_t>(count - taken) ? want : count - taken);
    // Without a staged file, or after a failed write, the bytes are only counted, which keeps the
    // stream in step.
    if (staged_file_active(&t->staged) && !(t->flags & SCPI_BD_IO_ERROR)) {
      if (staged_file_write(&t->staged, bytes + taken, static_cast<size_t>(n)) != 0) {
        // The rest of the block is dropped; the old file stays.
        printd("scpi_exec_handleBlockDataReceive(): write to <%s> failed\n", t->name);
        t->flags |= SCPI_BD_IO_ERROR;
        // Reported here because finishReceive queues nothing for a block that is not kept.
        reportError(SCPI_ERROR_EXECUTION);
      }
    }
    t->position += static_cast<uint64_t>(n);
    taken += n;
  }
  // Also true at once for N = 0, so an empty block with a header text completes even on a call
  // with count 0.
  if (t->position >= end) scpi_exec_stopBlockDataReceive(link);
  return taken;
}

int32_t scpi_exec_handleBlockDataSend(scpi_link_record* link, uint8_t* answer, int32_t room) {
  scpi_blockdata_transfer* t = &link->bdSend;
  if (!(t->flags & SCPI_BD_ACTIVE) || room <= 0) return 0;
  int32_t c = 0;
  const uint64_t h = sendHeaderSize(t);
  if (t->headerText[0]) {
    while (t->position < h && c < room) answer[c++] = static_cast<uint8_t>(t->headerText[t->position++]);
  } else {
    const uint64_t l = t->binaryHeaderLength;
    // For fragments of 100 and 50 bytes, bytes 0 to 3 carry L = 12, bytes 4 to 15 the words 1, 100
    // and 50, and bytes 16 to 19 N = 150. The position survives between calls, so a small room may
    // split any word.
    while (t->position < h && c < room) {
      const uint64_t p = t->position;
      uint8_t b;
      if (p < 4)
        b = wordByte(t->binaryHeaderLength, p);
      else if (p < l + 4)
        b = wordByte(t->binaryHeader[(p - 4) / 4], p - 4);
      else
        b = wordByte(t->payloadLength, p - 4 - l);
      answer[c++] = b;
      ++t->position;
    }
  }
  const uint64_t end = h + t->payloadLength;
  if (t->position >= h && t->position < end && c < room) {
    const uint64_t want = end - t->position;
    const int32_t n = static_cast<int32_t>(want < static_cast<uint64_t>(room - c) ? want : room - c);
    uint8_t* out = answer + c;
    int32_t got = 0;
    if (!(t->flags & SCPI_BD_IO_ERROR)) {
      const uint32_t offset = static_cast<uint32_t>(t->position - h);
      if (t->file) {
        // A file that grew after the start is cut at N; one that shrank runs dry, and the zero
        // fill below makes up the missing bytes.
        got = static_cast<int32_t>(std::fread(out, 1, static_cast<size_t>(n), t->file));
      } else if (t->data) {
        got = t->data(t->dataContext, static_cast<uint32_t>(n), offset, out);
        // A larger answer would carry the position past the end of the block.
        if (got > n) got = n;
      } else {
        got = n;
      }
      if (got <= 0) {
        // A source that gives nothing would leave the link looping; the
        // rest of the block goes out as zeros so the peer's framing holds.
        printd("scpi_exec_handleBlockDataSend(): source of <%s> gave %d bytes\n", t->name, got);
        if (got == 0) reportError(SCPI_ERROR_EXECUTION);
        // Negative answers outside this range start the zero fill without queueing an error.
        if (got <= -100 && got >= -999) reportError(got);
        t->flags |= SCPI_BD_IO_ERROR;
        got = 0;
      }
    }
    // Once the flag is set, later steps skip the source and come straight here, so the error is
    // queued no more than once.
    if (t->flags & SCPI_BD_IO_ERROR) {
      std::memset(out + got, 0, static_cast<size_t>(n - got));
      got = n;
    }
    t->position += static_cast<uint64_t>(got);
    c += got;
  }
  if (t->position >= end) scpi_exec_stopBlockDataSend(link);
  return c;
}

void scpi_exec_stopBlockDataReceive(scpi_link_record* link) {
  scpi_blockdata_transfer* t = &link->bdReceive;
  // A stop before the last byte or after a failed write discards the staged file.
  finishReceive(link, receiveComplete(t) && !(t->flags & SCPI_BD_IO_ERROR));
}

void scpi_exec_stopBlockDataSend(scpi_link_record* link) {
  scpi_blockdata_transfer* t = &link->bdSend;
  if (t->file) {
    std::fclose(t->file);
    t->file = nullptr;
  }
  // The file is closed and the flags are cleared before done runs, so the callback may already
  // start the next send.
  const bool active = (t->flags & SCPI_BD_ACTIVE) != 0;
  t->flags = 0;
  if (active && t->done) t->done(t->doneContext, t->name);
}

int32_t scpi_exec_cancelBlockDataReceive(scpi_link_record* link) {
  // The old file stays even if every byte had arrived. On an idle link the zero flags keep done
  // from running.
  finishReceive(link, false);
  return 0;
}

int32_t scpi_exec_cancelBlockDataSend(scpi_link_record* link) {
  scpi_blockdata_transfer* t = &link->bdSend;
  // A source that has already failed is not asked again.
  if ((t->flags & SCPI_BD_ACTIVE) && !(t->flags & SCPI_BD_IO_ERROR) && !t->file && drainsOnCancel(t)) {
    const uint64_t h = sendHeaderSize(t);
    // A cancel inside the header leaves the whole payload to drain. With N = 1000 and 600 payload
    // bytes sent, the source is asked for 256 and then 144 bytes, which are thrown away.
    uint64_t offset = t->position > h ? t->position - h : 0;
    uint8_t piece[SCPI_BD_CANCEL_PIECE];
    while (offset < t->payloadLength) {
      const uint64_t left = t->payloadLength - offset;
      const uint32_t n = static_cast<uint32_t>(left < sizeof piece ? left : sizeof piece);
      int32_t got = t->data(t->dataContext, n, static_cast<uint32_t>(offset), piece);
      // A source that gives nothing ends the drain without an error, so the cancel cannot hang.
      if (got <= 0) break;
      offset += static_cast<uint64_t>(got > static_cast<int32_t>(n) ? n : static_cast<uint32_t>(got));
    }
  }
  scpi_exec_stopBlockDataSend(link);
  return 0;
}
