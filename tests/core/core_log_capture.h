// Opens the process's core log in a fresh folder for one test and reads the
// lines back; the folder goes when the capture does.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "stack_logs.h"

class core_log_capture_t {
 public:
  core_log_capture_t() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sip-core-log-XXXXXX";
    if (::mkdtemp(pattern.data())) folder_ = pattern;
    sip_core_log().create(folder_.c_str(), SIP_CORE_LOG_NAME);
  }
  ~core_log_capture_t() {
    sip_core_log().close();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  core_log_capture_t(const core_log_capture_t&) = delete;
  core_log_capture_t& operator=(const core_log_capture_t&) = delete;

  std::vector<std::string> lines_with(const std::string& text) const {
    std::ifstream in(folder_ + "/" + SIP_CORE_LOG_NAME + ".log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  size_t count(const std::string& text) const { return lines_with(text).size(); }

 private:
  std::string folder_;
};
