#include "measurement/pn_measure_data.h"

namespace {

// Static rather than taken from the start-up pool: sized for the largest
// trace the settings allow, and never missing.
double accRealStore[PN_POINTS_MAX];
double accImagStore[PN_POINTS_MAX];
float traceStore[PN_POINTS_MAX];
float offsetStore[PN_POINTS_MAX];
float spurLevelStore[PN_SPUR_CAPACITY];
float spurOffsetStore[PN_SPUR_CAPACITY];

}  // namespace

MeasDataRecord meas_data{
    .accReal = accRealStore,
    .accImag = accImagStore,
    .trace = traceStore,
    .offsets = offsetStore,
    .spurLevels = spurLevelStore,
    .spurOffsets = spurOffsetStore,
};
