// Number and address conversions: the first input byte picks the
// converter, the rest is its NUL-terminated text (cut at the first NUL).
// A number that converts must also format back into a reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/device_config.h"
#include "frame/tqtypes.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_units.h"
#include "scpi/stringConv_utils.h"
#include "tests/support/test_support.h"

namespace {

// Aborts, which the fuzzer reports as a finding, when a converted value cannot be formatted or the
// reported length is not that of the text. Text that did not convert is no finding. The length
// starts at -1 so that a formatter that never sets it is caught.
void reply(int converted, int (*format)(char*, int32_t, int32_t*)) {
  if (converted != 0) return;
  char text[64];
  int32_t length = -1;
  if (format(text, sizeof text, &length) != 0 || length < 0 || length >= static_cast<int32_t>(sizeof text) ||
      std::strlen(text) != static_cast<size_t>(length))
    std::abort();
}

}  // namespace

// At most 4095 bytes remain after the first one, so the text and its NUL fit the buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, not per input; the GPIB case reads the stored file back through it.
  static dfwtest::TempRoot root;
  if (size < 1 || size > 4096) return 0;
  static char text[4097];
  std::memcpy(text, data + 1, size - 1);
  text[size - 1] = 0;
  // These are static because the formatters are passed as plain function pointers: a lambda that
  // captures nothing can still name static variables. They keep their values between inputs, but
  // reply formats one only after its conversion succeeded.
  static double d;
  static float f;
  static int32_t i;
  static uint32_t u;
  static tq_freq freq;
  static tq_time time;
  static tq_pow pow;
  int flag = 0;
  char* quoted = nullptr;
  char out[SCPI_STDDECSTR_SIZE];
  uint8_t unitClass = 0;
  int dbExponent = 0;
  switch (data[0] % 16) {
    case 0: reply(scpi_str2double(text, &d), [](char* t, int32_t r, int32_t* l) { return scpi_double2str(d, t, r, l); }); break;
    case 1: reply(scpi_str2double_unit(text, &d, &unitFrequency), [](char* t, int32_t r, int32_t* l) { return scpi_double2str(d, t, r, l); }); break;
    case 2: reply(scpi_str2float(text, &f), [](char* t, int32_t r, int32_t* l) { return scpi_float2str(f, t, r, l); }); break;
    case 3: reply(scpi_str2int(text, &i), [](char* t, int32_t r, int32_t* l) { return scpi_int2str(i, t, r, l); }); break;
    case 4: reply(scpi_str2uint(text, &u), [](char* t, int32_t r, int32_t* l) { return scpi_uint2str(u, t, r, l); }); break;
    case 5: scpi_str2bool(text, &flag); break;
    case 6: reply(scpi_str2tq_freq(text, &freq), [](char* t, int32_t r, int32_t* l) { return scpi_tq_freq2str(&freq, t, r, l); }); break;
    case 7: reply(scpi_str2tq_time(text, &time), [](char* t, int32_t r, int32_t* l) { return scpi_tq_time2str(&time, t, r, l); }); break;
    case 8: scpi_str2tq_angle(text, &d); break;
    case 9: scpi_str2ratio(text, &d); break;
    case 10: reply(scpi_str2tq_pow(text, &pow, 0), [](char* t, int32_t r, int32_t* l) { return scpi_tq_pow2str(&pow, t, r, l); }); break;
    case 11: scpi_str2chararray(text, &quoted); break;
    case 12:
      // The standard form is checked for its length and then given to the four converters that
      // take it. Their results are ignored, as a valid decimal need not fit each type.
      if (scpi_str2stddecstr(text, out, &unitClass, &unitPower, &dbExponent, 0) == 0) {
        if (std::strlen(out) >= SCPI_STDDECSTR_SIZE) std::abort();
        scpi_stdstr2double(out, &d);
        scpi_stdstr2int(out, &i);
        scpi_stdstr2uint(out, &u);
        scpi_stdfmtstr2tq_freq(out, &freq);
      }
      break;
    case 13: {
      uint32_t address = 0;
      if (stringToIpv4(&address, text) == 0) {
        char back[16];
        ipv4ToString(back, address);
        uint32_t again = 0;
        if (stringToIpv4(&again, back) != 0 || again != address) std::abort();
      }
      break;
    }
    case 14: {
      // Stored when valid; what is stored reads back as a number 0 to 30.
      if (device_config_setGPIBaddr(text) == 0) {
        const std::string stored = root.read("/tolvane/dev/gpib");
        const long n = std::strtol(stored.c_str(), nullptr, 10);
        // An empty file would read as 0 and pass the range check, so it is tested separately, and
        // before back(), which is undefined on an empty string.
        if (n < 0 || n > 30 || stored.empty() || stored.back() != '\n') std::abort();
      }
      break;
    }
    // Only the remainder 15 gets here. It runs the steps of number parsing one by one: split,
    // normalise the mantissa, read the exponent, write the result.
    default: {
      const char* mantissa = nullptr;
      const char* exponent = nullptr;
      size_t mantissaLength = 0;
      size_t exponentLength = 0;
      scpi_number number;
      int32_t e = 0;
      if (scpi_separateNumberString(text, &mantissa, &mantissaLength, &exponent, &exponentLength) == 0 &&
          scpi_normaliseNumber(mantissa, mantissaLength, &number) == 0) {
        // Without an exponent the pointer stays null and e stays 0. One that cannot be read ends
        // the case before the number is rewritten.
        if (exponent && scpi_getNumberExponent(exponent, exponentLength, &e) != 0) break;
        scpi_reformatNumber(&number, e, out);
      }
      break;
    }
  }
  return 0;
}
