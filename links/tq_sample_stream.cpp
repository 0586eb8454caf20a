/*
 * Sends the sampler's frames to one TCP client with two endless threads that share a single
 * record. The socket thread gets a client under socketLock and signals clientCondition; the data
 * thread waits for that signal, then holds the same lock while it writes an acquisition. The
 * endpoint must be set before the start, which reads it once.
 */
#include "links/tq_sample_stream.h"

#include <netinet/in.h>

#include <chrono>
#include <new>
#include <thread>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"

namespace {
// Raw storage, so no destructor runs at exit while the threads may still use the mutex and the
// condition.
alignas(tq_sample_stream_record) unsigned char streamStorage[sizeof(tq_sample_stream_record)];
}  // namespace

tq_sample_stream_record& tq_sample_stream = *new (streamStorage) tq_sample_stream_record();

namespace {

constexpr size_t kThreadStack = 16384;
constexpr uint32_t kRetryPauseMs = 1000;  // listener recovery after a failed bind or accept

// Safe until the program asks for the instrument's endpoint: tests never
// listen beyond loopback.
uint32_t streamAddress = INADDR_LOOPBACK;
int32_t streamPort = 0;

// Lock callbacks for ssocketWaitForClose, whose context is the stream record.
void lockSocket(void* context) { static_cast<tq_sample_stream_record*>(context)->socketLock.lock(); }
void unlockSocket(void* context) { static_cast<tq_sample_stream_record*>(context)->socketLock.unlock(); }

void* dataThread(void* argument) {
  auto* st = static_cast<tq_sample_stream_record*>(argument);
  SamplerRecord* s = st->sampler;
  for (;;) {
    TQPN_AD_streamAwaitStart(s);
    // An acquisition begins only with a client connected.
    std::unique_lock<std::mutex> socket(st->socketLock);
    // The second condition lets a dropped start through: TQPN_AD_streamBegin then fails and the
    // loop goes back to waiting, releasing the lock.
    st->clientCondition.wait(socket, [st, s] { return st->socket.clientFd >= 0 || !TQPN_AD_streamPending(s); });
    if (TQPN_AD_streamBegin(s) != 0) continue;
    int32_t n;
    // While discarding, frames are still fetched but not written, so the acquisition runs on to
    // its own end.
    while ((n = TQPN_AD_streamNext(s, st->frame, sizeof st->frame)) > 0)
      if (!TQPN_AD_streamDiscarding(s)) ssocketWrite(&st->socket, st->frame, static_cast<size_t>(n));
    TQPN_AD_streamEnd(s);
  }
  return nullptr;
}

void* socketThread(void* argument) {
  auto* st = static_cast<tq_sample_stream_record*>(argument);
  for (;;) {
    int listened;
    {
      std::lock_guard<std::mutex> g(st->socketLock);
      // A listening socket left from a failed accept is used again instead of being bound anew.
      listened = st->socket.listenFd >= 0 || st->socket.clientFd >= 0 ? 0 : ssocketOpenListenSocket(&st->socket);
      if (listened == 0) {
        st->port.store(st->socket.port);
        listened = ssocketListen(&st->socket);
      }
    }
    if (listened == 0) st->clientCondition.notify_all();
    if (listened != 0) {
      // The pause comes after the lock is released, so the data thread is not held up by it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
      continue;
    }
    while (ssocketWaitForClose(&st->socket, lockSocket, unlockSocket, st) == 1) {
      printd("TQPN_AD_txSocketHandler(): ssocketWaitForClose() return 1! -> recall\n");
      // Taking the lock waits for a running acquisition to end, which keeps this loop from
      // spinning meanwhile.
      std::lock_guard<std::mutex> g(st->socketLock);
    }
    printd("TQPN_AD_txSocketHandler(): ssocketWaitForClose() return != 1! -> socket is now closed\n");
  }
  return nullptr;
}

}  // namespace

void tq_sample_stream_setEndpoint(uint32_t address, int32_t port) {
  streamAddress = address;
  streamPort = port;
}

int32_t tq_sample_stream_start(SamplerRecord* sampler) {
  tq_sample_stream_record* st = &tq_sample_stream;
  if (st->started) return 0;
  st->started = true;
  st->sampler = sampler;
  st->socket.bindAddress = streamAddress;
  // No client before the threads look at the socket.
  ssocketOpen(&st->socket, streamPort);
  // Both threads are tried even if the first fails; either failure answers -1.
  const bool data = tqstuffPthreadCreate(&st->dataThread, dataThread, st, kThreadStack) == 0;
  const bool socket = tqstuffPthreadCreate(&st->socketThread, socketThread, st, kThreadStack) == 0;
  return data && socket ? 0 : -1;
}
