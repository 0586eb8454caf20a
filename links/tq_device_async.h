// Handler of the VXI-11 abort channel (declared by the generated
// links/vxi11.h): device_abort answers 0; a call that runs on the link's
// channel stops and answers VXI_ERROR_ABORT (tq_vxi_link_abort).
#pragma once

#include "links/vxi11.h"
