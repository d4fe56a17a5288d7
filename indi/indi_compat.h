// The focuser framework's own properties (ABS_FOCUS_POSITION, FOCUS_MAX,
// FOCUS_MOTION, ...), reached the same way whichever libindi the driver is
// built against. libindi 1.9 keeps them as C vectors over C arrays of
// elements; from 2.1.3 on they are property objects with accessors. The
// driver's own properties use the C calls, which both versions keep.
//
// Every helper works on element 0: each of these vectors the driver touches
// has one number, or is a switch vector asked for its On element.
#pragma once

#include <cstdio>
#include <string>

#include <indiapi.h>
#include <indidevapi.h>
#include <indidriver.h>
#include <indiproperty.h>

#if INDI_VERSION_MAJOR > 2 ||   \
    (INDI_VERSION_MAJOR == 2 && \
     (INDI_VERSION_MINOR > 1 || (INDI_VERSION_MINOR == 1 && INDI_VERSION_RELEASE >= 3)))
#define HALVORIN_INDI_PROPERTY_OBJECTS 1
#include <indipropertynumber.h>
#include <indipropertyswitch.h>
#endif

namespace indi_compat {

#ifdef HALVORIN_INDI_PROPERTY_OBJECTS

using NumberVector = INDI::PropertyNumber;
using SwitchVector = INDI::PropertySwitch;

inline const char* Name(const NumberVector& v) {
  return v.getName();
}
inline double Value(const NumberVector& v) {
  return v[0].getValue();
}
inline void SetValue(NumberVector& v, double value) {
  v[0].setValue(value);
}
inline void SetRange(NumberVector& v, double min, double max) {
  v[0].setMin(min);
  v[0].setMax(max);
}
inline void SetStep(NumberVector& v, double step) {
  v[0].setStep(step);
}
inline void SetReadOnly(NumberVector& v) {
  v.setPermission(IP_RO);
}
inline void SetState(NumberVector& v, IPState state) {
  v.setState(state);
}
// Sends the values and state, with `message` when not empty.
inline void Send(const NumberVector& v, const std::string& message = {}) {
  if (message.empty())
    v.apply();
  else
    v.apply("%s", message.c_str());
}
// Sends the limits after SetRange, for clients that show them.
inline void SendRange(NumberVector& v) {
  v.updateMinMax();
}
inline int OnIndex(const SwitchVector& v) {
  return v.findOnSwitchIndex();
}

#else

using NumberVector = INumberVectorProperty;
using SwitchVector = ISwitchVectorProperty;

inline const char* Name(const NumberVector& v) {
  return v.name;
}
inline double Value(const NumberVector& v) {
  return v.np[0].value;
}
inline void SetValue(NumberVector& v, double value) {
  v.np[0].value = value;
}
inline void SetRange(NumberVector& v, double min, double max) {
  v.np[0].min = min;
  v.np[0].max = max;
}
inline void SetStep(NumberVector& v, double step) {
  v.np[0].step = step;
}
inline void SetReadOnly(NumberVector& v) {
  v.p = IP_RO;
}
inline void SetState(NumberVector& v, IPState state) {
  v.s = state;
}
inline void Send(const NumberVector& v, const std::string& message = {}) {
  if (message.empty())
    IDSetNumber(&v, nullptr);
  else
    IDSetNumber(&v, "%s", message.c_str());
}
inline void SendRange(NumberVector& v) {
  IUUpdateMinMax(&v);
}
inline int OnIndex(const SwitchVector& v) {
  return IUFindOnSwitchIndex(&v);
}

#endif

}  // namespace indi_compat
