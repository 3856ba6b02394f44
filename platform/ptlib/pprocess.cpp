/*
 * Keeps the current process object and formats its version. The first object made through the
 * public constructor registers itself in g_current and stays there until it is destroyed; Current
 * returns it, or an unnamed fallback while there is none.
 */
#include "ptlib/pprocess.h"

#include <atomic>

namespace {

// Constant-initialised, so a process object built by another library's
// static initialisation finds it ready.
std::atomic<PProcess*> g_current{nullptr};

class UnnamedProcess : public PProcess {
  PCLASSINFO(UnnamedProcess, PProcess);

 public:
  UnnamedProcess() : PProcess(UnregisteredTag{}) {}
  void Main() override {}
};

}  // namespace

PProcess::PProcess(const char* manufacturer, const char* name, uint16_t majorVersion, uint16_t minorVersion,
                   CodeStatus status, uint16_t buildNumber)
    : manufacturer_(manufacturer),
      name_(name),
      majorVersion_(majorVersion),
      minorVersion_(minorVersion),
      status_(status),
      buildNumber_(buildNumber) {
  PProcess* expected = nullptr;
  registered_ = g_current.compare_exchange_strong(expected, this, std::memory_order_acq_rel);
  PAssert(registered_, "a second process object was made; the first stays current");
}

// Leaves g_current alone, so the fallback never blocks a real process object from registering
// later.
PProcess::PProcess(UnregisteredTag) {}

PProcess::~PProcess() {
  if (!registered_) return;
  PProcess* expected = this;
  g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

PProcess& PProcess::Current() {
  if (PProcess* current = g_current.load(std::memory_order_acquire)) return *current;
  // Made on the first call that finds no process. A reference taken then keeps naming the fallback
  // even after a real process registers.
  static UnnamedProcess unnamed;
  return unnamed;
}

PString PProcess::GetVersion(bool full) const {
  PString version = psprintf("%u.%u", static_cast<unsigned>(majorVersion_), static_cast<unsigned>(minorVersion_));
  if (!full) return version;
  static const char* const separators[NumCodeStatuses] = {"alpha", "beta", "."};
  // Version 1.2 with build 3 reads 1.2alpha3, 1.2beta3 or 1.2.3; a status out of range gets the
  // dot.
  const char* separator = status_ >= 0 && status_ < NumCodeStatuses ? separators[status_] : ".";
  return version.sprintf("%s%u", separator, static_cast<unsigned>(buildNumber_));
}
