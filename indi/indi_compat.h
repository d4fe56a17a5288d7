// The focuser framework's own properties (ABS_FOCUS_POSITION, FOCUS_MAX,
// FOCUS_MOTION, Presets, Goto, ...), reached the same way whichever libindi
// the driver is built against. libindi 1.9 keeps them as C vectors over C
// arrays of elements; from 2.1.3 on they are property objects with
// accessors. The driver's own properties are C vectors in both, so the
// helpers for C vectors are always there and those for property objects are
// added where the framework uses them.
//
// The number helpers work on element 0: each of the framework's number
// vectors the driver touches has one number, except the presets, which it
// only names and sends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// ---- C vectors (both versions)

inline const char* Name(const INumberVectorProperty& v) {
  return v.name;
}
inline const char* ElementName(const INumberVectorProperty& v) {
  return v.np[0].name;
}
inline double Value(const INumberVectorProperty& v) {
  return v.np[0].value;
}
inline void SetValue(INumberVectorProperty& v, double value) {
  v.np[0].value = value;
}
inline void SetRange(INumberVectorProperty& v, double min, double max) {
  v.np[0].min = min;
  v.np[0].max = max;
}
inline void SetStep(INumberVectorProperty& v, double step) {
  v.np[0].step = step;
}
inline void SetReadOnly(INumberVectorProperty& v) {
  v.p = IP_RO;
}
inline void SetState(INumberVectorProperty& v, IPState state) {
  v.s = state;
}
// Sends the values and state, with `message` when not empty.
inline void Send(const INumberVectorProperty& v, const std::string& message = {}) {
  if (message.empty())
    IDSetNumber(&v, nullptr);
  else
    IDSetNumber(&v, "%s", message.c_str());
}
// Sends the limits after SetRange, for clients that show them.
inline void SendRange(INumberVectorProperty& v) {
  IUUpdateMinMax(&v);
}

inline const char* Name(const ISwitchVectorProperty& v) {
  return v.name;
}
inline std::vector<std::string> ElementNames(const ISwitchVectorProperty& v) {
  std::vector<std::string> names;
  for (int i = 0; i < v.nsp; ++i) names.emplace_back(v.sp[i].name);
  return names;
}
inline ISRule Rule(const ISwitchVectorProperty& v) {
  return v.r;
}
inline int OnIndex(const ISwitchVectorProperty& v) {
  return IUFindOnSwitchIndex(&v);
}
inline void SetState(ISwitchVectorProperty& v, IPState state) {
  v.s = state;
}
// Element `index` On, the others Off.
inline void SetOn(ISwitchVectorProperty& v, int index) {
  IUResetSwitch(&v);
  if (index >= 0 && index < v.nsp) v.sp[index].s = ISS_ON;
}
inline void Send(const ISwitchVectorProperty& v, const std::string& message = {}) {
  if (message.empty())
    IDSetSwitch(&v, nullptr);
  else
    IDSetSwitch(&v, "%s", message.c_str());
}

#ifdef HALVORIN_INDI_PROPERTY_OBJECTS

// ---- property objects (the framework's, from 2.1.3)

inline const char* Name(const INDI::PropertyNumber& v) {
  return v.getName();
}
inline const char* ElementName(const INDI::PropertyNumber& v) {
  return v[0].getName();
}
inline double Value(const INDI::PropertyNumber& v) {
  return v[0].getValue();
}
inline void SetValue(INDI::PropertyNumber& v, double value) {
  v[0].setValue(value);
}
inline void SetRange(INDI::PropertyNumber& v, double min, double max) {
  v[0].setMin(min);
  v[0].setMax(max);
}
inline void SetStep(INDI::PropertyNumber& v, double step) {
  v[0].setStep(step);
}
inline void SetReadOnly(INDI::PropertyNumber& v) {
  v.setPermission(IP_RO);
}
inline void SetState(INDI::PropertyNumber& v, IPState state) {
  v.setState(state);
}
inline void Send(const INDI::PropertyNumber& v, const std::string& message = {}) {
  if (message.empty())
    v.apply();
  else
    v.apply("%s", message.c_str());
}
inline void SendRange(INDI::PropertyNumber& v) {
  v.updateMinMax();
}

inline const char* Name(const INDI::PropertySwitch& v) {
  return v.getName();
}
inline std::vector<std::string> ElementNames(const INDI::PropertySwitch& v) {
  std::vector<std::string> names;
  for (size_t i = 0; i < v.count(); ++i) names.emplace_back(v[static_cast<int>(i)].getName());
  return names;
}
inline ISRule Rule(const INDI::PropertySwitch& v) {
  return v.getRule();
}
inline int OnIndex(const INDI::PropertySwitch& v) {
  return v.findOnSwitchIndex();
}
inline void SetState(INDI::PropertySwitch& v, IPState state) {
  v.setState(state);
}
inline void SetOn(INDI::PropertySwitch& v, int index) {
  v.reset();
  if (index >= 0 && static_cast<size_t>(index) < v.count()) v[index].setState(ISS_ON);
}
inline void Send(const INDI::PropertySwitch& v, const std::string& message = {}) {
  if (message.empty())
    v.apply();
  else
    v.apply("%s", message.c_str());
}

#endif

}  // namespace indi_compat
