// Firmware version, options text and the hardware-variant predicates.
//
// The serial number encodes the hardware build: single characters of it say
// which boards, board revisions, supplies and interfaces are fitted. Every
// predicate answers 1 or 0 from the serial number read by device_config_init;
// c[k] is its character k, and a position beyond its end reads as '0' (the
// default, "000-000000000-0000"). "Above" compares byte values unsigned.
// Position 6 means the DDS board on signal-generator builds and the analog
// board on analyser builds: each predicate reads only its own positions.
#pragma once

#include <cstddef>

inline constexpr char device_config_fwversion[] = "0.4.34";

// "0.4.34".
const char* device_config_getFWVersion();

// Copies the options text "0" (no options) into buffer (size bytes with the
// terminator; cut to fit).
void device_config_getOptionsString(char* buffer, size_t size);

int device_config_usesHC();          // c[4] = '2': front panel (HC) fitted
int device_config_usesFP();          // c[4] = '3': front-panel variant with open retries
int device_config_usesPE1();         // c[10] = '1': attenuator line coding PE1
int device_config_usesPE2();         // c[10] = '2'
int device_config_usesPE3();         // c[10] = '3'
int device_config_usesPE4();         // c[10] = '4'
int device_config_usesPE5();         // c[10] = '5'
int device_config_hasInternalRef();  // c[0] = '2' or '5', and c[10] not '0'
int device_config_usesBattery();     // c[9] not '0'
int device_config_usesIlsVorModulation();  // c[12] = '1'
int device_config_uses_2040_DDS_1C();      // c[6] = '2'
int device_config_uses_2040_DDS_1D();      // c[6] = '3'
int device_config_uses_2040_OUT_1E();      // c[7] = '3'
int device_config_uses_2040_OUT_1F();      // c[7] = '4'
int device_config_uses_18G_OUT_TO1A();     // c[8] = '1'
int device_config_uses_18G_OUT_1B();       // c[8] = '2'
int device_config_uses_18G_OUT_1C();       // c[8] = '3'
int device_config_uses_18G_OUT_1D();       // c[8] = '4'
int device_config_uses_18G_OUT_1E_HP();    // c[8] = '5'
int device_config_uses_18G_OUT_2A();       // c[8] = '6' or '7'
int device_config_uses_18G_OUT_2A_HP();    // c[8] = '7'
int device_config_uses_18G_DDS_1E();       // c[6] = '5'
int device_config_uses_18G_DDS_1F();       // c[6] = '6'
int device_config_uses_18G_DDS_1G();       // c[6] = '7'
int device_config_uses_TQSY310_DDS_1A();   // c[6] = '8'
int device_config_uses_18G_DDS_refDiv2();  // c[6] = '4'
int device_config_usesTQPN_2040DDS();      // c[10] = '2': DDS boards are the references
int device_config_usesTQPN_RS450();        // c[10] = '3', '4' or '6'
int device_config_usesTQPN_RS7G();         // c[10] = '5'
int device_config_usesTQRS_DDS();          // never
int device_config_usesTQPN_RS();           // c[0] = '2' or '5', and c[10] = '7'
int device_config_usesTQPN_RS450_OCXO();   // c[10] = '4'
int device_config_usesTQPN_RS450_15V();    // c[10] = '6'
int device_config_usesGPIB();              // c[11] above '0'
int device_config_isTqsg1020();            // c[1] = '5'
int device_config_isTqsg3030();            // c[1] = '6'
int device_config_isTqsg9G();              // c[1] = '7'
int device_config_usesModulations();       // c[12] not '2'
int device_config_isTQSY310();             // c[0] = '3' or '6', and c[1] = '2'
int device_config_uses_TQEX5000_1CorNewer();  // c[6] above '1'
int device_config_isTQPN3040();            // c[1] = '4'
int device_config_isTQPN3000();            // c[1] = '1'
int device_config_isTQPN26G();             // c[1] = '1'
int device_config_isTQPN18G();             // c[1] = '2'
int device_config_isTQPN3000Family();      // c[1] = '1': software measurement engine
int device_config_isTQPN18GFamily();       // c[1] = '2' or '4'
int device_config_usesTQPN18G_ALG_1B();    // c[6] = '1'
int device_config_usesTQPN18G_ALG_TO1B();  // c[6] = '1'
int device_config_usesTQPN18G_ALG_1C();    // c[6] = '2'
int device_config_usesTQPN18G_ALG_2A();    // c[6] = '3'
int device_config_usesTQPN3000_ALG_1CorOlder();  // c[6] = '1'
int device_config_usesTQPN3000_ALG_1D();         // c[6] = '2'
int device_config_usesTQPN3000_ALG_1E();         // c[6] = '3'
int device_config_usesTQPN3000_ALG_1ForNewer();  // c[6] = '4'
int device_config_uses_16BitAlcDac();            // c[12] = '3'
int device_config_isDualSource();                // c[12] = '4'
int device_config_usesTqpnDutSupply();           // c[7] above '1'
int device_config_isTqpnDutSupply_5V_0A15();     // c[7] = '2'
int device_config_isTqpnDutSupply_12V_1A();      // c[7] = '3'
int device_config_usesTqcont_1E();               // c[5] = '2': controller board revision 1E
int device_config_usesTQPN_ADFPGA_1C_FVST();     // c[9] = '3'
