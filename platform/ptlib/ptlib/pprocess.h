// The process object: one per module, naming the program and its version.
// The layer itself needs none to work; PProcess::Current() gives the one
// the module made, or an unnamed stand-in while there is none.
#pragma once

#include <cstdint>

#include "ptlib/pobject.h"
#include "ptlib/pstring.h"

// Base of the process object. Starts no thread of its own: the module
// never runs a main loop through it.
class PThread : public PObject {
  PCLASSINFO(PThread, PObject);

 public:
  virtual void Main() = 0;

 protected:
  PThread() = default;
};

class PProcess : public PThread {
  PCLASSINFO(PProcess, PThread);

 public:
  enum CodeStatus { AlphaCode, BetaCode, ReleaseCode, NumCodeStatuses };

  // Becomes the current process object; a second one while the first lives
  // is reported and does not replace it.
  PProcess(const char* manufacturer = "", const char* name = "", uint16_t majorVersion = 1,
           uint16_t minorVersion = 0, CodeStatus status = ReleaseCode, uint16_t buildNumber = 1);
  ~PProcess() override;
  PProcess(const PProcess&) = delete;
  PProcess& operator=(const PProcess&) = delete;

  static PProcess& Current();

  const PString& GetManufacturer() const { return manufacturer_; }
  const PString& GetName() const { return name_; }
  uint16_t GetMajorVersion() const { return majorVersion_; }
  uint16_t GetMinorVersion() const { return minorVersion_; }
  CodeStatus GetStatus() const { return status_; }
  uint16_t GetBuildNumber() const { return buildNumber_; }
  // "2.16" or, full, "2.16.181" (release), "2.16beta181", "2.16alpha181".
  PString GetVersion(bool full = true) const;

 protected:
  struct UnregisteredTag {};
  explicit PProcess(UnregisteredTag);

 private:
  PString manufacturer_;
  PString name_;
  uint16_t majorVersion_ = 1;
  uint16_t minorVersion_ = 0;
  CodeStatus status_ = ReleaseCode;
  uint16_t buildNumber_ = 1;
  bool registered_ = false;
};
