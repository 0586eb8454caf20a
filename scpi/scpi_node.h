// Typed parameter nodes: one handler per value type for the tree's leaves that
// set or query one device setting through its hooks.
//
// Common arguments, in order:
//   result      the unit's result; on entry the tree's current one (-113 until
//               something succeeded). Left alone when the handler does
//               nothing, else 0 or an error number.
//   kind        SCPI_KIND_QUERY or SCPI_KIND_SET; any other kind does nothing.
//   parameters  the unit's parameter text (cursor behind the header).
//   answer, room, length   the reply destination, its room in bytes
//               (terminator included) and the reply length out.
//   device      first argument of every hook; index (indexed handlers) the
//               node's numeric suffix, second argument of every hook.
//   hooks       getter, minimum getter, maximum getter, setter (booleans:
//               state query, enable, disable). Only registered hooks are
//               called (device_hookRegistered: neither null nor the slot's
//               default), so a setting the device lacks stays at -113.
//
// Query: "HDR?" answers the getter, "HDR? MIN" / "HDR? MAX" the limit getter;
// any other word, or a limit without its getter, leaves the result as it was
// (DEF answers -113). Set: one value, or MIN / MAX when that getter is
// registered (else the word reaches the converter: -224); the value is
// clamped into the device's limits without an error, then handed to the setter,
// whose result is the unit's.
//
// Pointer getters (angle, time, power, frequency) return the address of a
// value the device holds. A null one answers "0" (power), "0.0" (time) or -400
// (angle, frequency); a null limit in a set counts as no limit.
#pragma once

#include <cstdint>

#include "device/device_fptrs.h"
#include "frame/tqtypes.h"
#include "scpi/scpi_units.h"

// Hook signatures of the typed nodes (the same as the hook table's slots).
using scpi_hook_int32 = DeviceHook<int32_t(DeviceRecord*)>;  // bool state/enable/disable, int32 getters
using scpi_hook_index_int32 = DeviceHook<int32_t(DeviceRecord*, int32_t)>;
using scpi_hook_set_int32 = DeviceHook<int32_t(DeviceRecord*, int32_t)>;
using scpi_hook_get_uint32 = DeviceHook<uint32_t(DeviceRecord*)>;
using scpi_hook_set_uint32 = DeviceHook<int32_t(DeviceRecord*, uint32_t)>;
using scpi_hook_index_get_uint32 = DeviceHook<uint32_t(DeviceRecord*, int32_t)>;
using scpi_hook_index_set_uint32 = DeviceHook<int32_t(DeviceRecord*, int32_t, uint32_t)>;
using scpi_hook_get_double = DeviceHook<double(DeviceRecord*)>;
using scpi_hook_set_double = DeviceHook<int32_t(DeviceRecord*, double)>;
using scpi_hook_index_get_double = DeviceHook<double(DeviceRecord*, int32_t)>;
using scpi_hook_index_set_double = DeviceHook<int32_t(DeviceRecord*, int32_t, double)>;
using scpi_hook_get_angle = DeviceHook<const double*(DeviceRecord*)>;
using scpi_hook_set_angle = DeviceHook<int32_t(DeviceRecord*, const double*)>;
using scpi_hook_get_time = DeviceHook<const tq_time*(DeviceRecord*)>;
using scpi_hook_set_time = DeviceHook<int32_t(DeviceRecord*, const tq_time*)>;
using scpi_hook_get_pow = DeviceHook<const tq_pow*(DeviceRecord*)>;
using scpi_hook_set_pow = DeviceHook<int32_t(DeviceRecord*, const tq_pow*)>;
using scpi_hook_get_freq = DeviceHook<const tq_freq*(DeviceRecord*)>;
using scpi_hook_set_freq = DeviceHook<int32_t(DeviceRecord*, const tq_freq*)>;

// On/off: the query answers the state hook's value in decimal (2 answers 2);
// a set takes ON, OFF or a number (non-zero after rounding: enable) and needs
// both enable and disable.
void scpi_node_bool(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                    int32_t* length, DeviceRecord* device, scpi_hook_int32 state, scpi_hook_int32 enable,
                    scpi_hook_int32 disable);
void scpi_node_index_bool(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                          int32_t* length, DeviceRecord* device, int32_t index, scpi_hook_index_int32 state,
                          scpi_hook_index_int32 enable, scpi_hook_index_int32 disable);

// "%u"; bounds 0 and 4294967295 when a limit getter is missing.
void scpi_node_uint32(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                      int32_t* length, DeviceRecord* device, scpi_hook_get_uint32 get, scpi_hook_get_uint32 min,
                      scpi_hook_get_uint32 max, scpi_hook_set_uint32 set);
void scpi_node_index_uint32(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                            int32_t* length, DeviceRecord* device, int32_t index, scpi_hook_index_get_uint32 get,
                            scpi_hook_index_get_uint32 min, scpi_hook_index_get_uint32 max,
                            scpi_hook_index_set_uint32 set);

// "%d"; bounds -2147483648 and 2147483647 when a limit getter is missing.
void scpi_node_int32(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                     int32_t* length, DeviceRecord* device, scpi_hook_int32 get, scpi_hook_int32 min,
                     scpi_hook_int32 max, scpi_hook_set_int32 set);
// The query forms of scpi_node_int32 only; a set does nothing.
void scpi_node_int(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                   int32_t* length, DeviceRecord* device, scpi_hook_int32 get, scpi_hook_int32 min,
                   scpi_hook_int32 max, scpi_hook_set_int32 set);

// "%.9lf", no unit suffix; bounds the lowest and highest finite double.
void scpi_node_double(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                      int32_t* length, DeviceRecord* device, scpi_hook_get_double get, scpi_hook_get_double min,
                      scpi_hook_get_double max, scpi_hook_set_double set);
void scpi_node_index_double(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                            int32_t* length, DeviceRecord* device, int32_t index, scpi_hook_index_get_double get,
                            scpi_hook_index_get_double min, scpi_hook_index_get_double max,
                            scpi_hook_index_set_double set);
// "%lE"; values with the suffixes of `table`, in its base unit.
void scpi_node_dblunit(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                       int32_t* length, DeviceRecord* device, const scpi_unit_table* table,
                       scpi_hook_get_double get, scpi_hook_get_double min, scpi_hook_get_double max,
                       scpi_hook_set_double set);

// Radians ("%.9lf"; rad or deg in); not clamped.
void scpi_node_angle(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                     int32_t* length, DeviceRecord* device, scpi_hook_get_angle get, scpi_hook_get_angle min,
                     scpi_hook_get_angle max, scpi_hook_set_angle set);
// Seconds ("%lE"; s, ms, us, ns, ps in); not clamped.
void scpi_node_time(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                    int32_t* length, DeviceRecord* device, scpi_hook_get_time get, scpi_hook_get_time min,
                    scpi_hook_get_time max, scpi_hook_set_time set);
// In the UNIT:POWer unit; `flags` SCPI_POW_FLAG_DBM (8) takes a value without
// a suffix in dBm (the front-panel link). A missing limit is no bound.
void scpi_node_pow(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                   int32_t* length, DeviceRecord* device, uint32_t flags, scpi_hook_get_pow get,
                   scpi_hook_get_pow min, scpi_hook_get_pow max, scpi_hook_set_pow set);
// Hz with 20 decimals; exact to 2^-64 Hz. A missing limit is no bound.
void scpi_node_freq(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                    int32_t* length, DeviceRecord* device, scpi_hook_get_freq get, scpi_hook_get_freq min,
                    scpi_hook_get_freq max, scpi_hook_set_freq set);
