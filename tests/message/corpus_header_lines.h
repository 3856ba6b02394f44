// The header lines of the shared RFC 4475 messages, for the tests of the
// header families. Lines come as the packet has them: continuation lines
// kept (CR LF and the blanks), the value trimmed, the name expanded from
// its compact form.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sip_header_names.h"

namespace corpus {

inline std::string Dir() { return std::string(SHARED_CORPUS_DIR) + "/rfc4475/"; }

inline bool Present() { return static_cast<bool>(std::ifstream(Dir() + "README.md")); }

struct HeaderLine {
  std::string file;
  std::string name;  // full name as written, compact letters expanded
  std::string value;
};

inline std::vector<HeaderLine> HeaderLines(const std::string& file) {
  std::ifstream in(Dir() + file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<HeaderLine> out;
  auto trim = [](const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  size_t pos = text.find("\r\n");  // past the start line
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    if (text.compare(start, 2, "\r\n") == 0) break;
    size_t end = text.find("\r\n", start);
    while (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == ' ' || text[end + 2] == '\t'))
      end = text.find("\r\n", end + 2);
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = trim(line.substr(0, colon));
      out.push_back({file, std::string(ExpandCompactHeaderNameView(name)), trim(line.substr(colon + 1))});
    }
    pos = end;
  }
  return out;
}

// Every line named name (any case, compact forms too) in every message.
inline std::vector<HeaderLine> LinesNamed(const std::string& name) {
  static const char* const kFiles[] = {
      "wsinv.dat",      "intmeth.dat",  "esc01.dat",     "escnull.dat",    "esc02.dat",    "lwsdisp.dat",
      "longreq.dat",    "dblreq.dat",   "semiuri.dat",   "transports.dat", "mpart01.dat",  "unreason.dat",
      "noreason.dat",   "badinv01.dat", "clerr.dat",     "ncl.dat",        "scalar02.dat", "scalarlg.dat",
      "quotbal.dat",    "ltgtruri.dat", "lwsruri.dat",   "lwsstart.dat",   "trws.dat",     "escruri.dat",
      "baddate.dat",    "regbadct.dat", "badaspec.dat",  "baddn.dat",      "badvers.dat",  "mismatch01.dat",
      "mismatch02.dat", "bigcode.dat",  "badbranch.dat", "insuf.dat",      "unkscm.dat",   "novelsc.dat",
      "unksm2.dat",     "bext01.dat",   "invut.dat",     "regaut01.dat",   "multi01.dat",  "mcl01.dat",
      "bcast.dat",      "zeromf.dat",   "cparam01.dat",  "cparam02.dat",   "regescrt.dat", "sdp01.dat",
      "inv2543.dat"};
  std::vector<HeaderLine> out;
  for (const char* file : kFiles)
    for (HeaderLine& line : HeaderLines(file))
      if (IsSameHeaderName(line.name, name)) out.push_back(std::move(line));
  return out;
}

}  // namespace corpus
