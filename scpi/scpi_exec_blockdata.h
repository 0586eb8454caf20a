// Definite-length block transfers through a link.
//
// A command starts a transfer on its link; from then on the executor hands the
// link's incoming bytes to the receive transfer, or fills the link's answer
// buffer from the send transfer, pass after pass, until the block is complete.
// While a transfer is active it owns the link's byte stream: no message runs
// on that link. Everything here runs in the executor thread under the device
// access lock; the link's buffer lock is not held during a step.
//
// Stream formats (multi-byte numbers unsigned 32-bit, least significant byte
// first):
//   ASCII framing (IEEE 488.2): '#', digit d (1..9), d decimal digits giving
//     N, then N payload bytes. Header size H = d + 2.
//   Binary framing: L, the L bytes of the binary header area, N, then N
//     payload bytes. Header size H = L + 8. A plain send has L = 0; a
//     fragmented send has L = 4 + 4 * fragments and the area holds 1 and each
//     fragment's length. A receive skips the area.
//
// Safety rules of this module:
//   - A receive writes to a temporary file beside its target ("<path>.part",
//     mode 0644, never following a symlink) and renames it into place only
//     after the whole block arrived and every byte was written; a cancel, a
//     failed write or a short stream removes the temporary file and leaves the
//     old file alone. A destination whose path holds a ".." component or
//     passes through a symlink is refused (-200).
//   - File sends open the file read-only.
//   - A second start in the same direction while one runs is refused (-200).
//   - Lengths from the peer are handled in 64-bit arithmetic (L + 8 + N may
//     exceed 32 bits).
//   - A source that delivers no bytes for a request, or a file that accepts no
//     bytes, cannot stall the link: -200 is reported once and the rest of the
//     block is sent as zero bytes (send) or dropped (receive), so the peer
//     still sees exactly the framed length.
//   - Both data file system switches are brackets counted by tqstuff, so the
//     protect at the end of one transfer does not close another's write.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frame/staged_file.h"

struct scpi_link_record;

// Transfer flag bits.
constexpr uint32_t SCPI_BD_ACTIVE = 1u;          // transfer running
constexpr uint32_t SCPI_BD_ROOT_WRITABLE = 2u;   // root file system opened for it
constexpr uint32_t SCPI_BD_TQ_WRITABLE = 4u;     // data file system opened for it
constexpr uint32_t SCPI_BD_IO_ERROR = 8u;        // send: rest goes out as zeros;
                                                 // receive: rest is dropped, no rename

constexpr int32_t SCPI_BD_FRAGMENTS = 8;
constexpr int32_t SCPI_BD_NAME_SIZE = 132;    // 131 characters and the terminator
constexpr int32_t SCPI_BD_HEADER_SIZE = 13;   // "#9" + 9 digits + terminator, one spare
constexpr int32_t SCPI_BD_CANCEL_PIECE = 256;  // bytes per piece when a send is drained

// Called once when the transfer stops (completed or cancelled), with the
// transfer's file path (empty for memory sources).
typedef void (*scpi_bd_done_function)(void* context, const char* name);
// Payload source of a send: writes up to `count` bytes of the payload starting
// at `payloadOffset` into `buffer`; answers the bytes produced, negative for an
// I/O error (a SCPI error number, -100 .. -999, is queued). After 0 or an
// error the rest of the block goes out as zeros.
typedef int32_t (*scpi_bd_data_function)(void* context, uint32_t count, uint32_t payloadOffset,
                                         uint8_t* buffer);

struct scpi_bd_fragment {
  const uint8_t* pointer;  // free slot when null
  uint32_t length;
};

struct scpi_blockdata_transfer {
  uint32_t flags;                 // SCPI_BD_*; 0 when idle
  uint64_t position;              // stream bytes (header and payload) handled so far
  uint32_t binaryHeaderLength;    // L; 0 with the ASCII framing
  uint32_t payloadLength;         // N
  char headerText[SCPI_BD_HEADER_SIZE];  // ASCII header, or empty for the binary framing
  FILE* file;                     // send only: the source file
  staged_file staged;             // receive only: the file being received
  staged_file_loader load;        // receive only: judges the file before it stays
  void* loadContext;
  scpi_bd_done_function done;
  void* doneContext;
  scpi_bd_data_function data;     // send only
  void* dataContext;
  char name[SCPI_BD_NAME_SIZE];   // the target or source path; empty for memory
  scpi_bd_fragment fragments[SCPI_BD_FRAGMENTS];  // send only
  uint32_t binaryHeader[1 + SCPI_BD_FRAGMENTS];   // send only: 1, fragment lengths
};

// Clears the record (idle). Answers 0.
int32_t scpi_exec_initBlockDataConfig(scpi_blockdata_transfer* transfer);

// 1 while the receive (send) transfer of the link is running, else 0.
int32_t scpi_exec_receivingBlockData(const scpi_link_record* link);
int32_t scpi_exec_sendingBlockData(const scpi_link_record* link);

// Starts a receive into the file `path` (logical), staged beside it
// (frame/staged_file.h) and put into place once the whole payload arrived;
// a cancel or a failed write leaves the old file. With a header text ("#15",
// the ASCII header the executor saw) the stream holds only the N payload
// bytes; without one (null or empty) the binary framing is expected. A path
// on the data (root) file system opens that file system for the transfer.
// A file that cannot be created makes the payload be consumed and dropped
// (-200 queued at its end).
// Answers 0, or -200 (nothing started) when a receive is already running, the
// path is not one staged_file_accepts or does not fit the name field, or the
// header text is not an ASCII block header.
int32_t scpi_exec_startBdReceive_file(scpi_link_record* link, const char* path,
                                      scpi_bd_done_function done, void* doneContext,
                                      const char* headerText);
// The same, with `load` judging the complete file before it stays (see
// staged_file_commit); a refusal queues the loader's error.
int32_t scpi_exec_startBdReceive_loaded(scpi_link_record* link, const char* path,
                                        staged_file_loader load, void* loadContext,
                                        const char* headerText);
// The end of a command that announces a binary-framed payload: unless a
// receive runs already (the command's own), the payload is consumed and
// dropped, queueing nothing, so that it never runs as commands. A null link
// is left alone.
void scpi_exec_consumeBinaryPayload(scpi_link_record* link);

// Starts a send of N bytes produced by `data`. Answers 0, or -200 when a send
// is already running.
int32_t scpi_exec_startBdSend_handler(scpi_link_record* link, uint32_t payloadLength,
                                      scpi_bd_data_function data, void* dataContext,
                                      scpi_bd_done_function done, void* doneContext);
// Starts a send of N bytes from memory at `pointer` (kept until done).
int32_t scpi_exec_startBdSend_memory(scpi_link_record* link, uint32_t payloadLength,
                                     const void* pointer, scpi_bd_done_function done,
                                     void* doneContext);
// Data function of memory sends: copies `count` bytes from base + offset.
int32_t scpi_exec_bdSend_memoryHandler(void* base, uint32_t count, uint32_t offset,
                                       uint8_t* buffer);

// Fragment table of the send record: empty it, or add one fragment in the
// first free slot (-200 when all 8 are used).
void scpi_exec_bd_clearFragments(scpi_link_record* link);
int32_t scpi_exec_bd_appendFragment(scpi_link_record* link, uint32_t length, const void* pointer);
// Starts a binary-framed send of the fragments in slot order. Answers 0, or
// -200 when a send is running or the lengths add up beyond 32 bits.
int32_t scpi_exec_startBdSend_fragmentedMemory(scpi_link_record* link, scpi_bd_done_function done,
                                               void* doneContext);
// Data function of fragmented sends (context: the fragment table): copies from
// the fragment holding payload byte `offset`, never across two fragments;
// answers the bytes copied, 0 beyond the last fragment.
int32_t scpi_exec_bdSend_fragmentedMemoryHandler(void* table, uint32_t count, uint32_t offset,
                                                 uint8_t* buffer);

// Starts a send of the file `path` (logical), opened read-only; N is its size,
// 0 when it cannot be opened (the block then carries only its header).
// Answers 0, or -200 when a send is running or the path does not fit the name.
int32_t scpi_exec_startBdSend_file(scpi_link_record* link, const char* path,
                                   scpi_bd_done_function done, void* doneContext);

// Gives the running send the ASCII framing ("#3123" for N = 123). -200 when
// the send has a binary header area (fragmented memory) or N needs 10 digits:
// the binary framing stays.
int32_t scpi_exec_bdSend_asciiHeader(scpi_link_record* link);

// Executor steps. Receive: takes bytes of the stream, answers how many were
// taken (all of `count` unless the block ends inside them). Send: writes up to
// `room` stream bytes at `answer`, answers how many.
int32_t scpi_exec_handleBlockDataReceive(scpi_link_record* link, const uint8_t* bytes,
                                         int32_t count);
int32_t scpi_exec_handleBlockDataSend(scpi_link_record* link, uint8_t* answer, int32_t room);

// End a transfer: close the file, give back the file system switches, run the
// done function once when the transfer was active, go idle. A receive that is
// complete renames its temporary file into place first.
void scpi_exec_stopBlockDataReceive(scpi_link_record* link);
void scpi_exec_stopBlockDataSend(scpi_link_record* link);

// Device clear. Receive: stops it without renaming (the old file stays).
// Send: drains a data function's rest in pieces of 256 bytes (so a source
// that counts on being read to its end sees it), then stops. Answer 0.
int32_t scpi_exec_cancelBlockDataReceive(scpi_link_record* link);
int32_t scpi_exec_cancelBlockDataSend(scpi_link_record* link);
