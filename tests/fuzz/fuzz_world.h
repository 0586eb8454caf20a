// What the fuzz targets share: a data root of their own and the real command
// tree behind the real executor, the device started as at power-on with its
// measurement settings, but no measurement thread (a run would outlive its
// input). Set up once per process, on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scpi/scpi_link.h"

namespace dfwfuzz {

struct World {
  scpi_link_record socket;  // a remote link ("Socket Port 18")
  scpi_link_record file;    // link_file: recalled settings run on it
};

World& world();

// Puts the settings an input can change back to those of the start-up
// (device defaults, measurement settings, sampler, status registers), so
// that every input starts alike and a finding replays alone.
void startInput();

// Writes a file below the data root directly (logical path, "/tolvane/...").
void writeFile(const char* logical, const uint8_t* data, size_t size);

// The transport's side of one link: hands over all `size` bytes (as much as
// the command buffer takes at a time, the last byte with END when `end`),
// running the executor's passes in this thread and draining every answer.
// Bounded: gives up after a number of passes proportional to the input.
void feed(scpi_link_record* link, const uint8_t* data, size_t size, bool end);

// Forgets the link's bytes, message and block transfers and empties the
// error queue, so that one input leaves the next no half message.
void reset(scpi_link_record* link);

}  // namespace dfwfuzz
