/*
 * Turns a query or set of one device setting into hook calls and a reply text. The public handlers
 * wrap their hooks in lambdas that bind the device (and index), add a converter and a formatter
 * for the type, and pass them to a shared template: boolNode, valueNode for hooks that pass
 * values, or pointerNode for hooks that pass addresses. A query runs a hook, then the formatter; a
 * set runs the converter, clamping where the type has it, then the setter. Registration is tested
 * before the template runs, and the lambdas are called only behind the resulting flags.
 */
#include "scpi/scpi_node.h"

#include <cstddef>
#include <limits>
#include <type_traits>

#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_stringconv.h"

namespace {

// Takes the function type from the hook pointer, so hooks of different signatures go through the
// same test. The templates below get the answer as a bool because they see only lambdas, which
// can't be tested for registration.
template <class F>
bool registered(F* hook) {
  return device_hookRegistered<F>(hook);
}

// Where the value comes from: the getter or the converted text for Value, a limit for Min or Max.
// None means a query has nothing to format; setTarget never yields it.
enum class Target { None, Value, Min, Max };

// Which value a query asks for. None: the result is already set (an error,
// or put back to its entry value for a form this setting does not offer).
Target queryTarget(int32_t* result, char* parameters, bool hasGet, bool hasMin, bool hasMax) {
  const int32_t entry = *result;
  // No parameters is the plain query form. A non-zero return is not an error yet, since the unit
  // may carry one word; the one-parameter check below decides that.
  if (_scpi_getParameters(parameters, 0) == 0) {
    if (hasGet) return Target::Value;
    *result = entry;
    return Target::None;
  }
  char* parameter = nullptr;
  const int err = _scpi_getParameters(parameters, 1, &parameter);
  if (err != 0) {
    *result = err;
    return Target::None;
  }
  // A limit word counts only when its hook is registered. With hasMin false, "MIN" fails both
  // tests and drops to the entry result, so a -113 on entry stays -113.
  if (hasMin && scpi_isParam("MINimum", parameter)) return Target::Min;
  if (hasMax && scpi_isParam("MAXimum", parameter)) return Target::Max;
  *result = entry;
  return Target::None;
}

// The one parameter of a set: MINimum or MAXimum when that limit exists, else
// a value for the converter (`*parameter`). Value with err != 0: failed.
int setTarget(char* parameters, bool hasMin, bool hasMax, char** parameter, Target* target) {
  *parameter = nullptr;
  const int err = _scpi_getParameters(parameters, 1, parameter);
  // `*target` is left unwritten on this path, so the caller has to look at the returned code
  // before using it.
  if (err != 0) return err;
  // Unlike in a query, a limit word without its hook is not dropped: it becomes Value, and the
  // converter judges the text.
  if (hasMin && scpi_isParam("MINimum", *parameter)) {
    *target = Target::Min;
  } else if (hasMax && scpi_isParam("MAXimum", *parameter)) {
    *target = Target::Max;
  } else {
    *target = Target::Value;
  }
  return 0;
}

// Handlers whose hooks pass values. Get/Min/Max: () -> T; Set: (T) -> int32_t;
// Convert: (char*, T*) -> int; Format: (T, char*, int32_t, int32_t*) -> int.
template <class T, class Get, class Min, class Max, class Set, class Convert, class Format>
void valueNode(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room, int32_t* length,
               bool hasGet, bool hasMin, bool hasMax, bool hasSet, Get get, Min min, Max max, Set set, T lowest,
               T highest, Convert convert, Format format) {
  if (kind == SCPI_KIND_QUERY) {
    T value{};
    // Value, Min and Max come back only when the matching flag is set, so the hook called here is
    // a registered one.
    switch (queryTarget(result, parameters, hasGet, hasMin, hasMax)) {
      case Target::Value:
        value = get();
        break;
      case Target::Min:
        value = min();
        break;
      case Target::Max:
        value = max();
        break;
      // `*result` is already settled. Going on to the formatter would overwrite it with the
      // outcome of formatting the zero-initialised value.
      case Target::None:
        return;
    }
    *result = format(value, answer, room, length);
    return;
  }
  // Without a setter the entry result stays, and neither limit hook is called.
  if (kind != SCPI_KIND_SET || !hasSet) return;
  // Both bounds are fetched before the parameter is read, so the limit hooks run even if the text
  // then turns out bad. A missing hook is replaced by the caller's default bound: a uint32 setting
  // with only a minimum of 1 is held to 1..4294967295.
  const T minimum = hasMin ? min() : lowest;
  const T maximum = hasMax ? max() : highest;
  char* parameter = nullptr;
  Target target = Target::Value;
  int err = setTarget(parameters, hasMin, hasMax, &parameter, &target);
  if (err != 0) {
    *result = err;
    return;
  }
  T value{};
  if (target == Target::Min) {
    value = minimum;
  } else if (target == Target::Max) {
    value = maximum;
  } else {
    err = convert(parameter, &value);
    // Returning here keeps the setter from being called with the zero-initialised value, so a bad
    // number doesn't write 0 to the device.
    if (err != 0) {
      *result = err;
      return;
    }
  }
  // MIN and MAX values pass through here too. With limits 1 and 8, 12 becomes 8 and 0 becomes 1.
  // The upper bound is applied last, so it wins if the hooks report a minimum above the maximum:
  // limits 10 and 5 turn 7 into 10, then into 5.
  if (value < minimum) value = minimum;
  if (value > maximum) value = maximum;
  *result = set(value);
}

// Handlers whose hooks pass addresses. Get/Min/Max: () -> const T*;
// Set: (const T*) -> int32_t; Convert: (char*, T*) -> int;
// Format: (const T*, char*, int32_t, int32_t*) -> int (handles null);
// Compare: (const T*, const T*) -> int, or nullptr_t for no clamping.
template <class T, class Get, class Min, class Max, class Set, class Convert, class Format, class Compare>
void pointerNode(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room, int32_t* length,
                 bool hasGet, bool hasMin, bool hasMax, bool hasSet, Get get, Min min, Max max, Set set,
                 Convert convert, Format format, Compare compare) {
  // Handlers pass a literal nullptr as `compare` to turn clamping off. The test has to be made at
  // compile time: a nullptr_t can't be called, so the compare calls below must be discarded, not
  // just skipped at run time.
  constexpr bool kClamps = !std::is_same_v<Compare, std::nullptr_t>;
  if (kind == SCPI_KIND_QUERY) {
    // The address stays the device's own and is only passed on. A null from the hook goes to the
    // formatter unchecked, because the formatter handles it.
    const T* value = nullptr;
    switch (queryTarget(result, parameters, hasGet, hasMin, hasMax)) {
      case Target::Value:
        value = get();
        break;
      case Target::Min:
        value = min();
        break;
      case Target::Max:
        value = max();
        break;
      case Target::None:
        return;
    }
    *result = format(value, answer, room, length);
    return;
  }
  if (kind != SCPI_KIND_SET || !hasSet) return;
  const T* minimum = nullptr;
  const T* maximum = nullptr;
  // Clamping needs both limits whatever the parameter says, so they are fetched up front. Null
  // stands for an unregistered hook as well as for one that gave no address.
  if constexpr (kClamps) {
    if (hasMin) minimum = min();
    if (hasMax) maximum = max();
  }
  char* parameter = nullptr;
  Target target = Target::Value;
  int err = setTarget(parameters, hasMin, hasMax, &parameter, &target);
  if (err != 0) {
    *result = err;
    return;
  }
  // At most one limit hook runs here, and none for an ordinary value: an angle set to a number
  // calls the setter alone.
  if constexpr (!kClamps) {
    // These handlers fetch a limit only when the set names it.
    if (target == Target::Min) minimum = min();
    if (target == Target::Max) maximum = max();
  }
  // A local copy, so clamping changes this and not the value the device holds. The setter gets the
  // address of this local, which is gone after the return, so a setter has to copy what it keeps.
  T value{};
  if (target == Target::Min && minimum != nullptr) {
    value = *minimum;
  } else if (target == Target::Max && maximum != nullptr) {
    value = *maximum;
  } else {
    // Also a limit whose getter gave no address: the word is no number (-224).
    err = convert(parameter, &value);
    if (err != 0) {
      *result = err;
      return;
    }
  }
  if constexpr (kClamps) {
    // The null test must come first, because the copy reads through the pointer. As in valueNode,
    // the maximum is applied last and wins over a higher minimum.
    if (minimum != nullptr && compare(&value, minimum) < 0) value = *minimum;
    if (maximum != nullptr && compare(&value, maximum) > 0) value = *maximum;
  }
  *result = set(&value);
}

// `call` folds three hooks into one callable picked by number, so the plain and indexed handlers
// share this body. 0 is passed only when hasState holds, 1 and 2 only when enable and disable are
// both present.
template <class State>
void boolNode(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room, int32_t* length,
              bool hasState, bool hasEnable, bool hasDisable, State call) {
  if (kind == SCPI_KIND_QUERY) {
    if (!hasState) return;
    // The state hook runs before the parameter check, so it is called even for a query whose
    // parameters are then refused; only the reply is held back.
    const int32_t state = call(0);
    const int err = _scpi_getParameters(parameters, 0);
    if (err != 0) {
      *result = err;
      return;
    }
    *result = scpi_bool2str(state, answer, room, length);
    return;
  }
  // Both hooks are required although a set calls just one: a setting that can be turned on but not
  // off counts as not settable, and the entry result stays.
  if (kind != SCPI_KIND_SET || !hasEnable || !hasDisable) return;
  char* parameter = nullptr;
  int err = _scpi_getParameters(parameters, 1, &parameter);
  if (err != 0) {
    *result = err;
    return;
  }
  int flag = 0;
  // A non-zero flag picks enable (1), zero picks disable (2).
  err = scpi_str2bool(parameter, &flag);
  if (err != 0) {
    *result = err;
    return;
  }
  *result = call(flag ? 1 : 2);
}

// Adapters that give the converters the (char*, T*) -> int shape valueNode calls, with the output
// type matching T.
int convertUint(char* text, uint32_t* value) { return scpi_str2uint(text, value); }
int convertInt(char* text, int32_t* value) { return scpi_str2int(text, value); }
int convertDouble(char* text, double* value) { return scpi_str2double(text, value); }

// lowest() and not min(): for a double, min() is the smallest positive normal number, about
// 2.2e-308, and as a lower bound it would turn -5.0 into that.
constexpr double kLowestDouble = std::numeric_limits<double>::lowest();
// Finite, so a positive infinity from a converter would be cut back to about 1.8e308.
constexpr double kHighestDouble = std::numeric_limits<double>::max();

}  // namespace

// Capturing by reference works because boolNode calls the lambda before it returns and doesn't
// store it. The same holds for the lambdas of the other handlers.
void scpi_node_bool(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                    int32_t* length, DeviceRecord* device, scpi_hook_int32 state, scpi_hook_int32 enable,
                    scpi_hook_int32 disable) {
  // which: 0 state, 1 enable, 2 disable.
  boolNode(result, kind, parameters, answer, room, length, registered(state), registered(enable),
           registered(disable), [&](int which) {
             return which == 0 ? state(device) : which == 1 ? enable(device) : disable(device);
           });
}

void scpi_node_index_bool(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                          int32_t* length, DeviceRecord* device, int32_t index, scpi_hook_index_int32 state,
                          scpi_hook_index_int32 enable, scpi_hook_index_int32 disable) {
  // The index is handed on as it comes, so its range is for the caller or the hook to settle.
  boolNode(result, kind, parameters, answer, room, length, registered(state), registered(enable),
           registered(disable), [&](int which) {
             return which == 0 ? state(device, index) : which == 1 ? enable(device, index) : disable(device, index);
           });
}

void scpi_node_uint32(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                      int32_t* length, DeviceRecord* device, scpi_hook_get_uint32 get, scpi_hook_get_uint32 min,
                      scpi_hook_get_uint32 max, scpi_hook_set_uint32 set) {
  // Values stay unsigned from converter to setter, so 4000000000 is compared and passed on intact.
  valueNode<uint32_t>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](uint32_t v) { return set(device, v); }, 0u, UINT32_MAX, convertUint, scpi_uint2str);
}

void scpi_node_index_uint32(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                            int32_t* length, DeviceRecord* device, int32_t index, scpi_hook_index_get_uint32 get,
                            scpi_hook_index_get_uint32 min, scpi_hook_index_get_uint32 max,
                            scpi_hook_index_set_uint32 set) {
  // The limits are asked for with the same index as the value, so each index can have its own
  // range.
  valueNode<uint32_t>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device, index); }, [&] { return min(device, index); },
      [&] { return max(device, index); }, [&](uint32_t v) { return set(device, index, v); }, 0u, UINT32_MAX,
      convertUint, scpi_uint2str);
}

void scpi_node_int32(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                     int32_t* length, DeviceRecord* device, scpi_hook_int32 get, scpi_hook_int32 min,
                     scpi_hook_int32 max, scpi_hook_set_int32 set) {
  // Comparison is signed here: with a minimum of 0, -1 is raised to 0.
  valueNode<int32_t>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](int32_t v) { return set(device, v); }, INT32_MIN, INT32_MAX, convertInt, scpi_int2str);
}

void scpi_node_int(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                   int32_t* length, DeviceRecord* device, scpi_hook_int32 get, scpi_hook_int32 min,
                   scpi_hook_int32 max, scpi_hook_set_int32 set) {
  // Without this guard the forwarded call would reach the setter, since `set` is passed along.
  if (kind != SCPI_KIND_QUERY) return;
  scpi_node_int32(result, kind, parameters, answer, room, length, device, get, min, max, set);
}

void scpi_node_double(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                      int32_t* length, DeviceRecord* device, scpi_hook_get_double get, scpi_hook_get_double min,
                      scpi_hook_get_double max, scpi_hook_set_double set) {
  valueNode<double>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](double v) { return set(device, v); }, kLowestDouble, kHighestDouble, convertDouble, scpi_double2str);
}

void scpi_node_index_double(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                            int32_t* length, DeviceRecord* device, int32_t index, scpi_hook_index_get_double get,
                            scpi_hook_index_get_double min, scpi_hook_index_get_double max,
                            scpi_hook_index_set_double set) {
  valueNode<double>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device, index); }, [&] { return min(device, index); },
      [&] { return max(device, index); }, [&](double v) { return set(device, index, v); }, kLowestDouble,
      kHighestDouble, convertDouble, scpi_double2str);
}

void scpi_node_dblunit(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                       int32_t* length, DeviceRecord* device, const scpi_unit_table* table,
                       scpi_hook_get_double get, scpi_hook_get_double min, scpi_hook_get_double max,
                       scpi_hook_set_double set) {
  // valueNode knows nothing of units, so the lambda captures the table for the converter. Limits
  // and value are compared as plain doubles, so the hooks have to work in the table's base unit.
  valueNode<double>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](double v) { return set(device, v); }, kLowestDouble, kHighestDouble,
      [&](char* text, double* value) { return scpi_str2double_unit(text, value, table); },
      [](double v, char* text, int32_t r, int32_t* l) { return scpi_double2strf(v, text, r, l, 0); });
}

void scpi_node_angle(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                     int32_t* length, DeviceRecord* device, scpi_hook_get_angle get, scpi_hook_get_angle min,
                     scpi_hook_get_angle max, scpi_hook_set_angle set) {
  // The hooks pass doubles by address, hence pointerNode. The closing nullptr turns clamping off,
  // so an angle beyond the device's limits goes to the setter as converted.
  pointerNode<double>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](const double* v) { return set(device, v); }, scpi_str2tq_angle, scpi_tq_angle2str, nullptr);
}

void scpi_node_time(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                    int32_t* length, DeviceRecord* device, scpi_hook_get_time get, scpi_hook_get_time min,
                    scpi_hook_get_time max, scpi_hook_set_time set) {
  // The limit hooks serve only the MIN and MAX words here; the range of an ordinary time is left
  // to the setter.
  pointerNode<tq_time>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](const tq_time* v) { return set(device, v); }, scpi_str2tq_time, scpi_tq_time2str, nullptr);
}

void scpi_node_pow(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                   int32_t* length, DeviceRecord* device, uint32_t flags, scpi_hook_get_pow get,
                   scpi_hook_get_pow min, scpi_hook_get_pow max, scpi_hook_set_pow set) {
  // `flags` is bound into the converter alone: it changes how a set is read, while the reply
  // formatter never receives it.
  pointerNode<tq_pow>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](const tq_pow* v) { return set(device, v); },
      [&](char* text, tq_pow* value) { return scpi_str2tq_pow(text, value, flags); }, scpi_tq_pow2str,
      tqpowCompare);
}

void scpi_node_freq(int32_t* result, int32_t kind, char* parameters, char* answer, int32_t room,
                    int32_t* length, DeviceRecord* device, scpi_hook_get_freq get, scpi_hook_get_freq min,
                    scpi_hook_get_freq max, scpi_hook_set_freq set) {
  // Only the sign of tqfreqCompare's result is used: negative against the minimum raises the
  // value, positive against the maximum lowers it, and zero leaves it alone.
  pointerNode<tq_freq>(
      result, kind, parameters, answer, room, length, registered(get), registered(min), registered(max),
      registered(set), [&] { return get(device); }, [&] { return min(device); }, [&] { return max(device); },
      [&](const tq_freq* v) { return set(device, v); }, scpi_str2tq_freq, scpi_tq_freq2str, tqfreqCompare);
}
