// The VXI-11 interrupt channel: an RPC client of DEVICE_INTR version 1 back
// to the controller that asked for it. Nothing in the system sends a
// service request on it; it exists so that create_intr_chan and
// destroy_intr_chan behave as the protocol expects.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Connect time-out of the TCP interrupt client, and the call and retry
// time-out of either kind.
constexpr int32_t TQ_VXI_INTR_CONNECT_TIMEOUT_MS = 1000;

// Creates the interrupt client towards hostAddr:hostPort (IPv4, host order).
// Answers 8 for a family other than TCP (0) or UDP (1), a program other than
// DEVICE_INTR or a version other than 1; 29 when a client exists; 6 when the
// address is not the caller's own (`caller`, the peer of the core
// connection; only that controller is ever connected to), the port is 0, or
// the client cannot be created (TCP: no connection within the time-out);
// else stores the client with `owner` (the core connection's socket) and
// answers 0.
int32_t tq_device_intr_clnt_create(uint32_t hostAddr, uint32_t hostPort, uint32_t progNum, uint32_t progVers,
                                   int32_t progFamily, const sockaddr* caller, int32_t owner);
// Destroys the client: 0, or 6 when there is none.
int32_t tq_device_intr_clnt_destroy();
