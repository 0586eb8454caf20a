// Front-panel state mirroring: after a setting changed through a remote link,
// the command tree tells the front panel the new value with one of these
// notices, so that the panel shows it without asking.
//
// Every notice answers 0 when sent (or when nothing needed sending) and -1
// when it could not ask its slot or the panel link is not connected; callers
// do not look at the result. The notices themselves (the line texts and the
// writes to the panel) come with the front-panel link; until then they send
// nothing.
#pragma once

#include <cstdint>

struct DeviceRecord;
struct scpi_link_record;

// The front-panel link ("HC Front Panel"); null on a unit without a panel.
// Commands that came from it send no notices and take powers in dBm.
extern scpi_link_record* link_hc;

// Fixed lines.
int32_t hcupdate_lock();
int32_t hcupdate_release();
int32_t hcupdate_remoteOPC();

// A caller's text as a line of its own (DIAGnostic:HC, DIAGnostic:SN); the
// caller leaves room for a line feed and a terminator behind it.
int32_t Tqhcupdate(char* text);

// The whole state at once (start-up, *RST).
int32_t hcupdate_everything(DeviceRecord* device);

// Single notices with their own guard.
int32_t hcupdate_gpibAddress(DeviceRecord* device);
int32_t hcupdate_pulmState(DeviceRecord* device);
int32_t hcupdate_roscSour(DeviceRecord* device);
int32_t hcupdate_roscExtFreq(DeviceRecord* device);

// Value notices.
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
