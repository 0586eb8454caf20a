// Console link: moves bytes between standard input and output and the link
// "Console".
//
// One pass (Tqconsole_handle) waits for standard input, reads what is there
// into the link's command buffer, runs a pass over it and writes
// the answer to standard output, again while more answer follows. When
// standard input has ended (end of file, or a read that fails for good, as
// when the program runs without one) the console has nothing more to do:
// the pass that sees it finishes its answer, and every later pass parks
// until tqconsole_stop, so the thread that calls it for ever does not spin.
#pragma once

#include <pthread.h>

#include <cstdint>

struct scpi_link_record;

// The link the console serves (null until start-up creates it).
extern scpi_link_record* link_console;

// Results of Tqconsole_handle.
constexpr int32_t TQCONSOLE_OK = 0;
constexpr int32_t TQCONSOLE_ENDED = 1;  // standard input has ended

// One console pass. TQCONSOLE_OK, or TQCONSOLE_ENDED once standard input has
// ended (a pass entered after that parks until tqconsole_stop first).
int32_t Tqconsole_handle(scpi_link_record* link);

// The descriptors the console uses instead of standard input and output
// (tests put pipes there). Call before the console thread starts; it also
// forgets an earlier end of input and the read count.
void tqconsole_setDescriptors(int32_t in, int32_t out);
// Reads made from standard input since the descriptors were set.
uint32_t tqconsole_reads();
// 1 once standard input has ended.
int32_t tqconsole_ended();

// The console thread: Tqconsole_handle on `link` until tqconsole_stop. 0, -1
// when it runs already, or tqstuffPthreadCreate's error.
int32_t tqconsole_start(scpi_link_record* link);
// Ends and joins the console thread, also while it waits for input. The
// executor must still be running. 0, or -1 when it did not end within 5 s.
int32_t tqconsole_stop();
