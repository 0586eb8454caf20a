#include "scpi/scpi_parameterListParser.h"

#include <cfloat>
#include <type_traits>

#include "device/device_fptrs.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"

namespace {

// Room of one formatted element; the answer area has this much spare behind
// the room for the last element of a chunk.
constexpr int32_t kElementRoom = 64;

// Set modes of the device's list setters.
constexpr uint32_t kListBegin = 0;
constexpr uint32_t kListAppend = 1;
constexpr uint32_t kListCommit = 2;
constexpr uint32_t kListDiscard = 3;

DeviceRecord* device() { return parser ? parser->device : nullptr; }

void report(int32_t code, int32_t ignoreErrors) {
  if (code != 0 && !ignoreErrors && parser) scpi_pushErrorQueue(code, &parser->errorQueue);
}

void endStream(scpi_link_record* link) {
  link->listHook = nullptr;
  link->listError = 0;
  link->listIndex = 0;
}

// One list kind: its slots (addresses of the hook variables, read at each
// call), its conversions and whether values are clamped into limits.
template <class T>
struct ListKind {
  DeviceHook<int32_t(DeviceRecord*, uint32_t, const T*)>* set;
  DeviceHook<const T*(DeviceRecord*, uint32_t)>* get;
  DeviceHook<const T*(DeviceRecord*)>* min;  // null: no limits
  DeviceHook<const T*(DeviceRecord*)>* max;
  int (*parse)(char* text, T* value);
  int (*format)(const T* value, char* text, int32_t room, int32_t* length);
};

int parsePow(char* text, tq_pow* value) { return scpi_str2tq_pow(text, value, 0); }

constexpr ListKind<tq_freq> kFreq{&Device_setListFrequency, &Device_getListFrequency, nullptr, nullptr,
                                  scpi_str2tq_freq, scpi_tq_freq2str};
constexpr ListKind<tq_pow> kPow{&Device_setListPower, &Device_getListPower, nullptr, nullptr, parsePow,
                                scpi_tq_pow2str};
constexpr ListKind<tq_time> kDwel{&Device_setListDwellTime, &Device_getListDwellTime, &Device_getListDwellTimeMin,
                                  &Device_getListDwellTimeMax, scpi_str2tq_time, scpi_tq_time2str};
constexpr ListKind<tq_time> kDel{&Device_setListDelayTime, &Device_getListDelayTime, &Device_getListDelayTimeMin,
                                 &Device_getListDelayTimeMax, scpi_str2tq_time, scpi_tq_time2str};

// Times only: into [minimum or 0, maximum or the largest double].
template <class T>
void clampToLimits(const ListKind<T>& kind, T* value) {
  if constexpr (std::is_same_v<T, tq_time>) {
    if (!kind.min) return;
    T lo = 0;
    T hi = DBL_MAX;
    if (device_hookRegistered(*kind.min)) {
      if (const T* p = (*kind.min)(device())) lo = *p;
    }
    if (device_hookRegistered(*kind.max)) {
      if (const T* p = (*kind.max)(device())) hi = *p;
    }
    if (*value < lo) *value = lo;
    if (*value > hi) *value = hi;
  }
}

template <class T>
int32_t setList(const ListKind<T>& kind, scpi_parser_function self, scpi_link_record* link, char* text,
                int32_t partial, int32_t ignoreErrors) {
  const bool registered = device_hookRegistered(*kind.set);
  if (link->listHook != self) {
    link->listHook = self;
    link->listIndex = 0;
    // A list the device refuses to begin is not filled; it ends with mode 3.
    link->listError = registered ? (*kind.set)(device(), kListBegin, nullptr) : SCPI_ERROR_UNDEFINED_HEADER;
  }

  char* rest = text;
  char* value = nullptr;
  while (rest && scpi_getNextParameter(rest, &value, &rest) != 0) {
    if (link->listError != 0) continue;
    T v{};
    link->listError = kind.parse(value, &v);
    if (link->listError != 0) continue;
    clampToLimits(kind, &v);
    link->listError = registered ? (*kind.set)(device(), kListAppend, &v) : SCPI_ERROR_UNDEFINED_HEADER;
  }

  if (partial) return 0;

  int32_t result = link->listError;
  if (registered) {
    if (result == 0)
      result = (*kind.set)(device(), kListCommit, nullptr);
    else
      (*kind.set)(device(), kListDiscard, nullptr);
  }
  endStream(link);
  report(result, ignoreErrors);
  return 0;
}

// One answer chunk of a list query. The first call checks and installs the
// hook; every call writes elements from the list index on until the chunk's
// length reaches the room. The stream ends (hook cleared, result reported)
// in the call whose chunk ends below the room, so a list that ends exactly on
// a chunk boundary ends in the next, empty, chunk.
template <class T>
int32_t streamList(const ListKind<T>& kind, scpi_link_record* link, char* answer, int32_t room,
                   int32_t ignoreErrors) {
  int32_t length = 0;
  bool ended = false;
  if (room > 0 && link->listError == 0) {
    do {
      const T* element = (*kind.get)(device(), static_cast<uint32_t>(link->listIndex));
      if (!element) {
        ended = true;
        break;
      }
      answer[length] = ',';
      if (link->listIndex > 0) ++length;
      int32_t n = 0;
      link->listError = kind.format(element, answer + length, kElementRoom, &n);
      length += n;
      ++link->listIndex;
    } while (length < room && link->listError == 0);
  }
  // An error leaves nothing to wait for, whatever the room.
  if ((ended && length < room) || (link->listError != 0 && (length < room || length == 0))) {
    const int32_t result = link->listError;
    endStream(link);
    report(result, ignoreErrors);
  }
  return length;
}

template <class T>
int32_t queryList(const ListKind<T>& kind, scpi_parser_function self, scpi_link_record* link, char* text,
                  char* answer, int32_t room, int32_t ignoreErrors) {
  if (link->listHook != self) {
    int32_t check = -1;  // the no-parameter check, once it is known
    if (kind.min) {
      // Exactly one parameter: the limit query; it starts no stream.
      char* limit = nullptr;
      check = _scpi_getParameters(text, 1, &limit);
      if (check == 0) {
        DeviceHook<const T*(DeviceRecord*)> getter = nullptr;
        if (scpi_isParam("MINimum", limit))
          getter = *kind.min;
        else if (scpi_isParam("MAXimum", limit))
          getter = *kind.max;
        if (!device_hookRegistered(getter)) {
          report(SCPI_ERROR_UNDEFINED_HEADER, ignoreErrors);
          return 0;
        }
        int32_t n = 0;
        const int err = kind.format(getter(device()), answer, kElementRoom, &n);
        report(err, ignoreErrors);
        return err == 0 ? n : 0;
      }
      // No parameter at all passes the check; two or more give -108.
      if (check == SCPI_ERROR_MISSING_PARAMETER) check = 0;
    }
    if (!device_hookRegistered(*kind.get))
      link->listError = SCPI_ERROR_UNDEFINED_HEADER;
    else
      link->listError = check >= 0 ? check : _scpi_getParameters(text, 0);
    link->listHook = self;
    link->listIndex = 0;
  }
  return streamList(kind, link, answer, room, ignoreErrors);
}

}  // namespace

int32_t paramListParser_ListFreqCmd(scpi_link_record* link, char* text, char*, int32_t, int32_t partial,
                                    int32_t ignoreErrors) {
  return setList(kFreq, paramListParser_ListFreqCmd, link, text, partial, ignoreErrors);
}
int32_t paramListParser_ListPowCmd(scpi_link_record* link, char* text, char*, int32_t, int32_t partial,
                                   int32_t ignoreErrors) {
  return setList(kPow, paramListParser_ListPowCmd, link, text, partial, ignoreErrors);
}
int32_t paramListParser_ListDwelCmd(scpi_link_record* link, char* text, char*, int32_t, int32_t partial,
                                    int32_t ignoreErrors) {
  return setList(kDwel, paramListParser_ListDwelCmd, link, text, partial, ignoreErrors);
}
int32_t paramListParser_ListDelCmd(scpi_link_record* link, char* text, char*, int32_t, int32_t partial,
                                   int32_t ignoreErrors) {
  return setList(kDel, paramListParser_ListDelCmd, link, text, partial, ignoreErrors);
}

int32_t paramListParser_ListFreqQuery(scpi_link_record* link, char* text, char* answer, int32_t room, int32_t,
                                      int32_t ignoreErrors) {
  return queryList(kFreq, paramListParser_ListFreqQuery, link, text, answer, room, ignoreErrors);
}
int32_t paramListParser_ListPowQuery(scpi_link_record* link, char* text, char* answer, int32_t room, int32_t,
                                     int32_t ignoreErrors) {
  return queryList(kPow, paramListParser_ListPowQuery, link, text, answer, room, ignoreErrors);
}
int32_t paramListParser_ListDwelQuery(scpi_link_record* link, char* text, char* answer, int32_t room, int32_t,
                                      int32_t ignoreErrors) {
  return queryList(kDwel, paramListParser_ListDwelQuery, link, text, answer, room, ignoreErrors);
}
int32_t paramListParser_ListDelQuery(scpi_link_record* link, char* text, char* answer, int32_t room, int32_t,
                                     int32_t ignoreErrors) {
  return queryList(kDel, paramListParser_ListDelQuery, link, text, answer, room, ignoreErrors);
}
