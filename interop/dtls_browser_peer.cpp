// One of our RTP streams against a real browser, with no SIP: the program
// offers an ICE-lite, DTLS-SRTP audio description, serves the page that
// answers it from headless Chromium over plain HTTP on 127.0.0.1, and checks
// that the browser's checks are answered, the handshake completes against
// the browser's fingerprint, the browser's audio (a sine from a file) comes
// in decrypted, and the browser hears our tone.
//
//   dtls_browser_peer <http-port> <page.html> <sine.wav> <seconds>
//
// It writes the browser's microphone file (three seconds of 440 Hz, 48 kHz
// mono) to sine.wav first. Its media port is on the default interface:
// Chromium leaves loopback out of ICE, and the packets still stay on the
// machine. Prints "ready" once it listens, one "step: ..." line per stage and "PASS"
// or "FAIL: ..." at the end; the exit code follows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hal_digest.h"
#include "hal_log.h"
#include "media_codec.h"
#include "media_stream_rtp.h"
#include "media_terminator.h"
#include "sdp_attributes.h"

namespace {

// Bounds both the bytes read for one request and the Content-Length accepted from it.
constexpr size_t MAX_REQUEST = 64 * 1024;

// Letters and digits are all valid in ICE credentials. main asks for 8 characters for the ufrag
// and 24 for the password, above ICE's minimum of 4 and 22.
std::string random_text(size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<uint8_t> bytes(length);
  crypto_get_random(bytes.data(), bytes.size());
  std::string out;
  for (uint8_t b : bytes) out.push_back(alphabet[b % 62]);
  return out;
}

// The colon goes before each byte but the first, so AB 0C becomes "AB:0C". The buffer holds
// exactly the longest piece: a colon, two digits and the NUL.
std::string fingerprint_text(const uint8_t* bytes, size_t length) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", bytes[i]);
    out += hex;
  }
  return out;
}

// The value of the first "a=<name>:" line, or empty.
std::string attribute(const std::string& sdp, const std::string& name) {
  std::istringstream in(sdp);
  std::string line, prefix = "a=" + name + ":";
  while (std::getline(in, line)) {
    // getline splits at the line feed, so the carriage return of an SDP line would otherwise stay
    // at the end of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The match must start the line, and the colon in the prefix keeps a longer attribute name
    // from matching. The value is cut to 256 characters.
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size(), 256);
  }
  return std::string();
}

// Fails on an empty value too, as attribute() gives for a missing line, because there is no space
// to find. The bytes are usable only when this returns true.
bool parse_fingerprint(const std::string& value, std::vector<uint8_t>* bytes) {
  // "sha-256 AB:CD:..."
  size_t space = value.find(' ');
  if (space == std::string::npos || value.substr(0, space) != "sha-256") return false;
  bytes->clear();
  // Steps over two digits and a separator at a time. For "sha-256 AB:CD" the space is at 7, so i
  // is 8 for AB and 11 for CD.
  for (size_t i = space + 1; i + 1 < value.size() && bytes->size() < 64; i += 3) {
    char digits[3] = {value[i], value[i + 1], 0};
    char* end = nullptr;
    unsigned long byte = strtoul(digits, &end, 16);
    // strtoul stops at the first character that is not a hex digit: "A:" leaves end one past the
    // start, not two, and the value is refused.
    if (end != digits + 2) return false;
    bytes->push_back(uint8_t(byte));
  }
  // A SHA-256 digest is 32 bytes, so a shorter or longer list is refused even if each pair was
  // good.
  return bytes->size() == 32;
}

// Records what the stream takes in, as linear PCM.
class recorder_t : public media_stream_t {
 public:
  explicit recorder_t(log_utf8_t& log) : media_stream_t(log) {}
  // Closes while mutex_ and pcm_ still exist; by the time the base class destructor runs they are
  // gone, and deliver() uses both.
  ~recorder_t() override { close(); }
  // Decodes into a local buffer before taking the lock, so pcm() waits for no more than the
  // append. A frame that yields no samples adds nothing.
  void deliver(const media_frame_t& frame) override {
    int16_t pcm[2048];
    int n = media_decode_pcm(frame, pcm, 2048);
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > 0) pcm_.insert(pcm_.end(), pcm, pcm + n);
  }
  // Returns a copy made under the lock, so the caller can analyse it while deliver() goes on
  // appending.
  std::vector<int16_t> pcm() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> pcm_;
};

// Goertzel's algorithm: the power of one frequency in a single pass, for samples at 8000 Hz. At
// 2000 Hz, for instance, the coefficient is about 0. The result grows with the number of samples,
// so compare only values taken over the same recording.
double power_at(const std::vector<int16_t>& pcm, double frequency) {
  double coefficient = 2 * std::cos(2 * M_PI * frequency / 8000.0), s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    double s = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Tries 100 to 3875 Hz in steps of 25, so the answer is a grid point and not the exact pitch: 440
// Hz lies between 425 and 450. Silence gives 100, since a power of 0 already beats the starting
// -1.
double dominant(const std::vector<int16_t>& pcm) {
  double best = 0, best_power = -1;
  for (double f = 100; f < 3900; f += 25) {
    double p = power_at(pcm, f);
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

bool write_sine(const char* path) {
  const uint32_t rate = 48000, samples = 3 * rate, bytes = samples * 2;
  std::vector<uint8_t> out;
  // Writes the low byte first, as WAV wants, whatever the host's byte order: 48000 (0xBB80) in
  // four bytes becomes 80 BB 00 00.
  auto put = [&out](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
  };
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the data
  // chunk's header, then the samples. Here that is 36 + 288000.
  put(36 + bytes, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // The format chunk: 16 bytes long, PCM, one channel, the sample rate, 96000 bytes a second, 2
  // bytes per sample frame, 16 bits.
  put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(bytes, 4);
  // Three seconds of 440 Hz are 1320 whole periods, so the tone has no phase jump if the file is
  // played in a loop. The cast through int16_t keeps the sign of the negative half.
  for (uint32_t i = 0; i < samples; ++i) put(uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440 * i / rate))), 2);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(file);
}

struct request_t {
  std::string method, path, body;
};

// Reads one request, head and body. False means a timeout, a closed or failed connection, or a
// request that reached MAX_REQUEST unfinished; the caller then closes without a reply.
bool read_request(int fd, request_t* request) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos, length = 0;
  while (data.size() < MAX_REQUEST) {
    pollfd p{fd, POLLIN, 0};
    // The five seconds apply to each wait for data, not to the whole request.
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, size_t(n));
    // Searches all the data so far, since the blank line may be split between two reads. Once it
    // is found the head is not parsed again.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::istringstream head(data.substr(0, header_end));
      head >> request->method >> request->path;
      std::string line;
      while (std::getline(head, line)) {
        // Header names are case-insensitive, so the line is lowered before the comparison; 15 is
        // the length of "content-length:".
        for (char& c : line) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (line.compare(0, 15, "content-length:") == 0)
          length = std::min<size_t>(strtoul(line.c_str() + 15, nullptr, 10), MAX_REQUEST);
      }
    }
    // Without a Content-Length the length stays 0 and the request is complete at the blank line.
    // With the head ending at 100 and a body of 20, it waits for 124 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + length) {
      request->body = data.substr(header_end + 4, length);
      return true;
    }
  }
  return false;
}

// The status is 200 for every path. "Connection: close" matches main, which closes the socket
// after one request, and MSG_NOSIGNAL keeps a browser that has already gone from ending the
// program with SIGPIPE.
void reply(int fd, const char* type, const std::string& body) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  std::string all = head + body;
  (void)send(fd, all.data(), all.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <http-port> <page.html> <sine.wav> <seconds>\n", argv[0]);
    return 2;
  }
  const int http_port = atoi(argv[1]);
  std::ifstream page_file(argv[2]);
  std::stringstream page;
  page << page_file.rdbuf();
  const int seconds = atoi(argv[4]);
  // Line buffering lets a script reading through a pipe see "ready" and each step at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!write_sine(argv[3])) {
    printf("FAIL: cannot write %s\n", argv[3]);
    return 1;
  }

  log_utf8_t log;
  media_stream_rtp_t web(log);
  media_terminator_t tone(log);
  recorder_t recorder(log);
  if (!web.setup_stream(in_addr{})) {
    printf("FAIL: no media port\n");
    return 1;
  }
  char address_text[INET_ADDRSTRLEN];
  in_addr bound = web.get_interface_address();
  inet_ntop(AF_INET, &bound, address_text, sizeof address_text);
  web.set_tx_format(payload_format_t("PCMU", 0, 8000), 20);
  // Has to come before the offer is built, which prints this fingerprint.
  web.dtls.prepare_fingerprint("sha-256");
  const std::string ufrag = random_text(8), password = random_text(24);
  web.update_remote_address(in_addr{}, 0, true);
  // The browser's ufrag and password are unknown until its answer, so they are left empty here.
  // The same local pair is given again when the answer is applied.
  web.set_ice_ufrag(ufrag.c_str(), "", password.c_str(), "");
  web.start_rtp_receiver();
  web.bind_peer(&recorder);
  tone.set_tx_format(payload_format_t("PCMU", 0, 8000), 20);
  // The tone feeds the RTP stream, which sends it to the browser; what the stream receives goes to
  // the recorder.
  tone.bind_peer(&web);
  tone.generate_signal(0);
  tone.start_stream();
  web.start_stream();

  const unsigned port = web.get_local_port();
  std::ostringstream offer;
  // With BUNDLE and rtcp-mux everything runs over the one port, so one candidate is enough.
  // "actpass" leaves the choice of DTLS role to the browser's answer.
  offer << "v=0\r\no=- 1 1 IN IP4 " << address_text << "\r\ns=-\r\nt=0 0\r\na=ice-lite\r\na=group:BUNDLE 0\r\n"
        << "m=audio " << port << " UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 " << address_text << "\r\n"
        << "a=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\n"
        << "a=ice-ufrag:" << ufrag << "\r\na=ice-pwd:" << password << "\r\n"
        << "a=fingerprint:sha-256 " << fingerprint_text(web.dtls.get_fingerprint(), web.dtls.get_fingerprint_length())
        << "\r\na=setup:actpass\r\n"
        << "a=candidate:1 1 udp 2130706431 " << address_text << " " << port << " typ host\r\na=end-of-candidates\r\n"
        << "a=ssrc:" << web.get_ssrc() << " cname:" << web.get_cname() << "\r\n";

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  // Lets a new run bind the port while connections of the last one are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(uint16_t(http_port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 8) != 0) {
    printf("FAIL: cannot listen on %d\n", http_port);
    return 1;
  }
  printf("ready\n");

  std::string result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Serves one connection at a time. The 200 ms poll lets the loop notice the deadline when no one
  // connects.
  while (result.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    request_t request;
    if (read_request(fd, &request)) {
      if (request.method == "GET" && request.path == "/") {
        reply(fd, "text/html", page.str());
      } else if (request.method == "GET" && request.path == "/offer") {
        reply(fd, "application/sdp", offer.str());
        printf("step: offer given\n");
      } else if (request.method == "POST" && request.path == "/answer") {
        std::vector<uint8_t> fingerprint;
        std::string setup = attribute(request.body, "setup");
        if (!parse_fingerprint(attribute(request.body, "fingerprint"), &fingerprint)) {
          printf("FAIL: no sha-256 fingerprint in the answer\n");
          reply(fd, "text/plain", "bad");
          close(fd);
          return 1;
        }
        // The strings returned by attribute() are temporaries that live until the end of this
        // statement, long enough for the pointers passed.
        web.set_ice_ufrag(ufrag.c_str(), attribute(request.body, "ice-ufrag").c_str(), password.c_str(),
                          attribute(request.body, "ice-pwd").c_str());
        web.set_remote_fingerprint("sha-256", fingerprint.data(), fingerprint.size(), sdp_get_setup_role(setup.c_str()));
        printf("step: answer applied (setup %s, our role %d)\n", setup.c_str(), web.dtls.get_dtls_connection_role());
        reply(fd, "text/plain", "ok");
      } else if (request.method == "POST" && request.path == "/result") {
        // An empty body leaves result empty, so the loop goes on waiting.
        result = request.body.substr(0, 200);
        reply(fd, "text/plain", "ok");
      } else if (request.method == "POST" && request.path == "/step") {
        printf("step: page: %s\n", request.body.substr(0, 200).c_str());
        reply(fd, "text/plain", "ok");
      } else {
        reply(fd, "text/plain", "");
      }
    }
    close(fd);
  }
  close(listener);

  media_stream_counters_t counters = web.get_counters();
  std::vector<int16_t> pcm = recorder.pcm();
  printf("step: checks answered %llu, refused %llu; dtls %s, failures %llu; rtp received %llu, sent %llu, "
         "unauthenticated %llu, unchecked %llu; %zu samples, strongest %.0f Hz\n",
         (unsigned long long)web.get_ice_agent().checks_answered(),
         (unsigned long long)web.get_ice_agent().checks_refused(), web.dtls.is_connected() ? "connected" : "not connected",
         (unsigned long long)web.dtls.failures(), (unsigned long long)counters.received,
         (unsigned long long)counters.sent, (unsigned long long)counters.unauthenticated,
         (unsigned long long)counters.unchecked, pcm.size(), pcm.empty() ? 0.0 : dominant(pcm));
  printf("step: page result: %s\n", result.empty() ? "(none)" : result.c_str());
  tone.close();
  web.close();
  // The page's text has to begin with "ok"; no result at all fails here too. The comma expression
  // prints the reason and returns 1.
  if (result.compare(0, 2, "ok") != 0) return printf("FAIL: the page did not report success\n"), 1;
  if (!web.get_ice_agent().checks_answered()) return printf("FAIL: no check answered\n"), 1;
  // 8000 samples are one second at the recorder's 8 kHz.
  if (pcm.size() < 8000) return printf("FAIL: less than a second of the browser's audio\n"), 1;
  // The 30 Hz margin lets the neighbouring grid points of dominant(), 425 and 450, pass for 440.
  if (std::fabs(dominant(pcm) - 440) > 30) return printf("FAIL: the browser's sine is not heard\n"), 1;
  printf("PASS\n");
  return 0;
}
