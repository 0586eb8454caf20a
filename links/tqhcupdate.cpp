#include "links/tqhcupdate.h"

// The bodies send nothing until the front-panel link exists.

scpi_link_record* link_hc = nullptr;

int32_t hcupdate_lock() { return 0; }
int32_t hcupdate_release() { return 0; }
int32_t hcupdate_remoteOPC() { return 0; }
int32_t Tqhcupdate(char* /*text*/) { return 0; }
int32_t hcupdate_everything(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_gpibAddress(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pulmState(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_roscSour(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_roscExtFreq(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_frequencyFixed(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_frequencyStart(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_frequencyStop(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_lfoFrequency(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_amInternalFrequency(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_powerFixed(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_powerStart(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_powerStop(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_sweepDwellTime(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_sweepDelayTime(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pulmInternalPeriod(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pulmInternalPulseWidth(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_lfoAmplitude(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_amSensitivity(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_amDepth(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pmSensitivity(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pmInternalFrequency(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pmDeviation(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_fmSensitivity(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_fmInternalFrequency(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_fmDeviation(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_listCount(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_sweepCount(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_sweepPoints(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_lfoState(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_amState(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pmState(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_fmState(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_rfOutputState(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_frequencyMode(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_powerMode(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pulmSource(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pulmPolarity(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_amSource(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_fmSource(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_fmCoupling(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_pmSource(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_lfoSource(DeviceRecord* /*device*/) { return 0; }
int32_t hcupdate_lfoShape(DeviceRecord* /*device*/) { return 0; }
