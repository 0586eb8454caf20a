// Front-panel state mirroring: after a setting changed through a remote link,
// the command tree tells the front panel the new value with one of these
// notices, so that the panel shows it without asking.
//
// Every notice answers 0 when sent (or when nothing needed sending) and -1
// when it could not ask its slot or the panel link is not connected; callers
// do not look at the result. A line is a header in the panel's short form, a
// blank, the value text and a line feed, composed in TQHCUPDATE_LINE_SIZE
// bytes (line feed and terminator included) and written with one
// Tqhc_writeAsync on the mirror's panel record (port '1' in touch-panel
// mode). A value whose text does not fit the line is not sent (-1). Before
// Tqhcupdate_init, and while the panel link is closed, nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_fptrs.h"

struct DeviceRecord;
struct scpi_link_record;
struct tqhc_state;

constexpr size_t TQHCUPDATE_LINE_SIZE = 128;

// The mirror's panel record (start-up, before the panel is opened; null:
// every notice is dropped). Also registers the mirror as the command tree's
// notice sink (scpi/scpi_panel.h).
void Tqhcupdate_init(tqhc_state* state);
tqhc_state* Tqhcupdate_getLink();

// Raw senders: the bytes as they are; a text with a line feed added.
int32_t Tqhcupdate_n(int32_t length, const char* bytes);
int32_t hcupdate(const char* text);

// The front-panel link ("HC Front Panel"); null on a unit without a panel.
// Commands that came from it send no notices and take powers in dBm.
extern scpi_link_record* link_hc;

// Fixed lines.
int32_t hcupdate_lock();
int32_t hcupdate_release();
int32_t hcupdate_remoteOPC();
int32_t hcupdate_connectGpib();
int32_t hcupdate_disconnectGpib();
int32_t hcupdate_connectUsb();
int32_t hcupdate_disconnectUsb();
int32_t hcupdate_connectLan();
int32_t hcupdate_disconnectLan();
// "NTR:POW" / "PTR:POW" (the device handle is not used).
int32_t hcupdate_clearQuesPow(DeviceRecord* device);
int32_t hcupdate_setQuesPow();

// A caller's text as a line of its own (DIAGnostic:HC, DIAGnostic:SN); the
// caller leaves room for a line feed and a terminator behind it.
int32_t Tqhcupdate(char* text);

// The whole state at once (start-up, *RST).
int32_t hcupdate_everything(DeviceRecord* device);

// Single notices with their own guard.
int32_t hcupdate_gpibAddress(DeviceRecord* device);
int32_t hcupdate_pulmState(DeviceRecord* device);
int32_t hcupdate_roscLock(DeviceRecord* device);
int32_t hcupdate_roscSour(DeviceRecord* device);
int32_t hcupdate_roscExtFreq(DeviceRecord* device);
// "BATT <state>" and the own address ("0.0.0.0" without one), in quotes
// (the watchdog).
int32_t hcupdate_batteryState(int32_t state);
int32_t hcupdate_ipAddress();

// Family operations: -1 and nothing sent when the panel link is closed or
// the slot is not registered; otherwise "<header> <value>".
int32_t hcupdate_tFreq(const char* header, DeviceHook<const tq_freq*(DeviceRecord*)> slot, DeviceRecord* device);
int32_t hcupdate_tPow(const char* header, DeviceHook<const tq_pow*(DeviceRecord*)> slot, DeviceRecord* device);
int32_t hcupdate_tTime(const char* header, DeviceHook<const tq_time*(DeviceRecord*)> slot, DeviceRecord* device);
int32_t hcupdate_tDouble(const char* header, DeviceHook<double(DeviceRecord*)> slot, DeviceRecord* device);
int32_t hcupdate_tUint32(const char* header, DeviceHook<uint32_t(DeviceRecord*)> slot, DeviceRecord* device);
int32_t hcupdate_tState(const char* header, DeviceHook<int32_t(DeviceRecord*)> slot, DeviceRecord* device);
// The fixed line when the is-slot answers non-zero (0, nothing sent, when it
// answers 0).
int32_t hcupdate_tEnumMember(const char* line, DeviceHook<int32_t(DeviceRecord*)> slot, DeviceRecord* device);

// Value notices (what they say: scpi/scpi_tree_panel.def).
int32_t hcupdate_frequencyFixed(DeviceRecord* device);
int32_t hcupdate_frequencyStart(DeviceRecord* device);
int32_t hcupdate_frequencyStop(DeviceRecord* device);
int32_t hcupdate_lfoFrequency(DeviceRecord* device);
int32_t hcupdate_amInternalFrequency(DeviceRecord* device);
int32_t hcupdate_powerFixed(DeviceRecord* device);
int32_t hcupdate_powerStart(DeviceRecord* device);
int32_t hcupdate_powerStop(DeviceRecord* device);
int32_t hcupdate_sweepDwellTime(DeviceRecord* device);
int32_t hcupdate_sweepDelayTime(DeviceRecord* device);
int32_t hcupdate_pulmInternalPeriod(DeviceRecord* device);
int32_t hcupdate_pulmInternalPulseWidth(DeviceRecord* device);
int32_t hcupdate_lfoAmplitude(DeviceRecord* device);
int32_t hcupdate_amSensitivity(DeviceRecord* device);
int32_t hcupdate_amDepth(DeviceRecord* device);
int32_t hcupdate_pmSensitivity(DeviceRecord* device);
int32_t hcupdate_pmInternalFrequency(DeviceRecord* device);
int32_t hcupdate_pmDeviation(DeviceRecord* device);
int32_t hcupdate_fmSensitivity(DeviceRecord* device);
int32_t hcupdate_fmInternalFrequency(DeviceRecord* device);
int32_t hcupdate_fmDeviation(DeviceRecord* device);
int32_t hcupdate_listCount(DeviceRecord* device);
int32_t hcupdate_sweepCount(DeviceRecord* device);
int32_t hcupdate_sweepPoints(DeviceRecord* device);
int32_t hcupdate_lfoState(DeviceRecord* device);
int32_t hcupdate_amState(DeviceRecord* device);
int32_t hcupdate_pmState(DeviceRecord* device);
int32_t hcupdate_fmState(DeviceRecord* device);
int32_t hcupdate_rfOutputState(DeviceRecord* device);

// Enumeration notices.
int32_t hcupdate_frequencyMode(DeviceRecord* device);
int32_t hcupdate_powerMode(DeviceRecord* device);
int32_t hcupdate_pulmSource(DeviceRecord* device);
int32_t hcupdate_pulmPolarity(DeviceRecord* device);
int32_t hcupdate_amSource(DeviceRecord* device);
int32_t hcupdate_fmSource(DeviceRecord* device);
int32_t hcupdate_fmCoupling(DeviceRecord* device);
int32_t hcupdate_pmSource(DeviceRecord* device);
int32_t hcupdate_lfoSource(DeviceRecord* device);
int32_t hcupdate_lfoShape(DeviceRecord* device);
