// The raw sample stream's server: one TCP client at a time on port 2020
// (links/ssocket.h), which receives the frames of the sampler's streamed
// acquisitions (hardware/TQPN_AD.h) exactly as the driver reads them: 16-bit
// little-endian samples, channels interleaved, no framing, no SCPI.
//
// Two threads of its own, started once per process:
//   - the socket thread listens, accepts one client (the listening socket is
//     closed meanwhile, so a second client is refused), waits until the
//     client closes or sends anything, closes it once no acquisition runs,
//     and listens again; a failed bind or accept is retried after 1 s;
//   - the data thread waits for a start (TQPN_AD_sample), then for a client,
//     and sends the acquisition's frames to it; the client's lock is held
//     for the whole acquisition, so the client stays until its end. A start a
//     stop dropped while no client was there is found dropped once one comes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "hardware/TQPN_AD.h"
#include "links/ssocket.h"

constexpr int32_t TQ_SAMPLE_STREAM_PORT = 2020;

struct tq_sample_stream_record {
  SamplerRecord* sampler;
  SsocketRecord socket;
  std::mutex socketLock;                    // guards the client descriptor (lock order: before acquisitionLock)
  std::condition_variable clientCondition;  // with socketLock: a client connected
  pthread_t socketThread;
  pthread_t dataThread;
  bool started;
  std::atomic<int32_t> port;  // the bound port, 0 before the first bind
  uint8_t frame[TQPN_AD_STREAM_BLOCK];  // the data thread's
};

// The one stream. Never destroyed: its threads run until the process ends.
extern tq_sample_stream_record& tq_sample_stream;

// Where the stream listens (host byte order address, port 0 = any free one);
// loopback and a free port unless changed before tq_sample_stream_start (the
// program asks for INADDR_ANY and TQ_SAMPLE_STREAM_PORT).
void tq_sample_stream_setEndpoint(uint32_t address, int32_t port);

// Starts the two threads for `sampler` (after TQPN_AD_init), once per
// process; later calls do nothing. 0, or -1 when a thread did not start.
int32_t tq_sample_stream_start(SamplerRecord* sampler);
