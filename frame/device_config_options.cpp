/*
 * Answers questions about the fitted hardware by comparing single characters of the serial number.
 * Each predicate goes through the small helpers is, isAny and above, which fetch the character
 * with device_config_snChar at the time of the call; nothing is cached here, so a changed serial
 * number shows in the next answer. Several predicates read the same position for different product
 * families without checking the family, so the caller has to establish the family first.
 */
#include "frame/device_config_options.h"

#include <cstdio>

#include "frame/device_config.h"

namespace {

unsigned char c(size_t k) { return device_config_snChar(k); }

int is(size_t k, char value) { return c(k) == static_cast<unsigned char>(value) ? 1 : 0; }

// values is a set of alternatives for one position, not a run of characters: "25" accepts '2' or
// '5' at k. An empty set answers 0.
int isAny(size_t k, const char* values) {
  for (const char* v = values; *v; ++v)
    if (is(k, *v)) return 1;
  return 0;
}

// The order is that of byte values, so letters such as 'A' (65) also count as above '0' (48).
int above(size_t k, char value) { return c(k) > static_cast<unsigned char>(value) ? 1 : 0; }

}  // namespace

const char* device_config_getFWVersion() { return device_config_fwversion; }

// With size 1 only the terminating zero fits and the text is empty.
void device_config_getOptionsString(char* buffer, size_t size) {
  if (buffer && size > 0) std::snprintf(buffer, size, "%s", "0");
}

int device_config_usesHC() { return is(4, '2'); }
int device_config_usesFP() { return is(4, '3'); }
int device_config_usesPE1() { return is(10, '1'); }
int device_config_usesPE2() { return is(10, '2'); }
int device_config_usesPE3() { return is(10, '3'); }
int device_config_usesPE4() { return is(10, '4'); }
int device_config_usesPE5() { return is(10, '5'); }
// "220-223300210-0001" has '2' at positions 0 and 10 and answers 1; the default number fails
// already at position 0.
int device_config_hasInternalRef() { return isAny(0, "25") && !is(10, '0'); }
int device_config_usesBattery() { return !is(9, '0'); }
int device_config_usesIlsVorModulation() { return is(12, '1'); }
int device_config_uses_2040_DDS_1C() { return is(6, '2'); }
// A '3' here also satisfies device_config_usesTQPN18G_ALG_2A and
// device_config_usesTQPN3000_ALG_1E.
int device_config_uses_2040_DDS_1D() { return is(6, '3'); }
int device_config_uses_2040_OUT_1E() { return is(7, '3'); }
int device_config_uses_2040_OUT_1F() { return is(7, '4'); }
int device_config_uses_18G_OUT_TO1A() { return is(8, '1'); }
int device_config_uses_18G_OUT_1B() { return is(8, '2'); }
int device_config_uses_18G_OUT_1C() { return is(8, '3'); }
int device_config_uses_18G_OUT_1D() { return is(8, '4'); }
int device_config_uses_18G_OUT_1E_HP() { return is(8, '5'); }
// '7' answers 1 here and in device_config_uses_18G_OUT_2A_HP, '6' only here, so test the HP
// variant first where the two differ.
int device_config_uses_18G_OUT_2A() { return isAny(8, "67"); }
int device_config_uses_18G_OUT_2A_HP() { return is(8, '7'); }
int device_config_uses_18G_DDS_1E() { return is(6, '5'); }
int device_config_uses_18G_DDS_1F() { return is(6, '6'); }
int device_config_uses_18G_DDS_1G() { return is(6, '7'); }
int device_config_uses_TQSY310_DDS_1A() { return is(6, '8'); }
int device_config_uses_18G_DDS_refDiv2() { return is(6, '4'); }
int device_config_usesTQPN_2040DDS() { return is(10, '2'); }
// Covers the two variants below as well: '4' is also OCXO, '6' also 15V, and '3' is neither.
int device_config_usesTQPN_RS450() { return isAny(10, "346"); }
int device_config_usesTQPN_RS7G() { return is(10, '5'); }
int device_config_usesTQRS_DDS() { return 0; }
int device_config_usesTQPN_RS() { return isAny(0, "25") && is(10, '7'); }
int device_config_usesTQPN_RS450_OCXO() { return is(10, '4'); }
int device_config_usesTQPN_RS450_15V() { return is(10, '6'); }
int device_config_usesGPIB() { return above(11, '0'); }
int device_config_isTqsg1020() { return is(1, '5'); }
int device_config_isTqsg3030() { return is(1, '6'); }
int device_config_isTqsg9G() { return is(1, '7'); }
// A negative test: a serial number too short to reach position 12 reads '0' there and answers 1.
int device_config_usesModulations() { return !is(12, '2'); }
// Position 1 alone cannot tell this unit from device_config_isTQPN18G, which answers 1 for it too.
int device_config_isTQSY310() { return isAny(0, "36") && is(1, '2'); }
int device_config_uses_TQEX5000_1CorNewer() { return above(6, '1'); }
int device_config_isTQPN3040() { return is(1, '4'); }
int device_config_isTQPN3000() { return is(1, '1'); }
int device_config_isTQPN26G() { return is(1, '1'); }
int device_config_isTQPN18G() { return is(1, '2'); }
int device_config_isTQPN3000Family() { return is(1, '1'); }
int device_config_isTQPN18GFamily() { return isAny(1, "24"); }
int device_config_usesTQPN18G_ALG_1B() { return is(6, '1'); }
int device_config_usesTQPN18G_ALG_TO1B() { return is(6, '1'); }
int device_config_usesTQPN18G_ALG_1C() { return is(6, '2'); }
int device_config_usesTQPN18G_ALG_2A() { return is(6, '3'); }
int device_config_usesTQPN3000_ALG_1CorOlder() { return is(6, '1'); }
int device_config_usesTQPN3000_ALG_1D() { return is(6, '2'); }
int device_config_usesTQPN3000_ALG_1E() { return is(6, '3'); }
int device_config_usesTQPN3000_ALG_1ForNewer() { return is(6, '4'); }
int device_config_uses_16BitAlcDac() { return is(12, '3'); }
int device_config_isDualSource() { return is(12, '4'); }
// '4' and higher count as a supply although neither of the two specific predicates below matches
// them.
int device_config_usesTqpnDutSupply() { return above(7, '1'); }
int device_config_isTqpnDutSupply_5V_0A15() { return is(7, '2'); }
int device_config_isTqpnDutSupply_12V_1A() { return is(7, '3'); }
int device_config_usesTqcont_1E() { return is(5, '2'); }
// '3' at position 9 also makes device_config_usesBattery answer 1.
int device_config_usesTQPN_ADFPGA_1C_FVST() { return is(9, '3'); }
