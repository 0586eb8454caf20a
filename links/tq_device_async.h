// Handler of the VXI-11 abort channel (declared by the generated
// links/vxi11.h): device_abort answers 0 and aborts nothing, since the server
// serves one request at a time and an abort arrives only between core
// requests.
#pragma once

#include "links/vxi11.h"
