// Arbitrary bytes framed as a datagram and as a stream, built into messages,
// printed and parsed again. Besides the sanitizers' checks: every message
// the stack prints frames again; what the message keeps as received (Call-ID,
// CSeq, the body, extension headers) survives the print; a message the stack
// printed itself reads back with the same start line, Vias and route and
// contact lines; copies print the same; responses and checks run on whatever
// came in. MESSAGE_FUZZ_STRICT=1 also compares the first print's start line,
// Via, From, To and Contact texts, which garbage values can change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sip_message.h"
#include "sip_packet.h"
#include "sip_stream_framer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Says what differs before the abort, so that a crash file explains itself.
void check_same(const std::vector<std::string>& a, const std::vector<std::string>& b, const std::string& text) {
  if (a == b) return;
  std::fprintf(stderr, "printed:\n%s\n", text.c_str());
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    if (i >= a.size() || i >= b.size() || a[i] != b[i])
      std::fprintf(stderr, "value %zu: [%s] became [%s]\n", i, i < a.size() ? a[i].c_str() : "(none)",
                   i < b.size() ? b[i].c_str() : "(none)");
  std::abort();
}

std::string Printed(const PObject& object) {
  PStringStream out;
  object.PrintOn(out);
  return out.str();
}

// Lines of a list that print (a line with an empty value prints nothing).
template <class Line>
int PrintedLines(PINDEX count, Line line) {
  int printed = 0;
  for (PINDEX i = 0; i < count; ++i) printed += line(i) > 0 ? 1 : 0;
  return printed;
}

// What the message layer keeps exactly as it came: header values it does
// not interpret, the body, which headers are there.
std::vector<std::string> KeptValues(const SIPMessage& m) {
  std::vector<std::string> values = {m.GetCallId().str(),
                                     m.GetCSeqMethod().str(),
                                     std::to_string(m.GetCSeqNumber()),
                                     m.HasFrom() ? "from" : "no from",
                                     m.HasTo() ? "to" : "no to",
                                     m.GetBody().str()};
  SIPHeader extension;
  for (PINDEX i = 0; m.GetExtensionHeader(extension, i); ++i) values.push_back(extension.AsString().str());
  return values;
}

// What the message layer decides from the header classes' work: the start
// line's words and how many Vias and route and contact lines there are. The
// classes take garbage as they find it, so the first print may change these;
// a message the stack printed itself must read back the same.
std::vector<std::string> ShapeValues(const SIPMessage& m) {
  std::vector<std::string> values;
  RequestLine request;
  StatusLine status;
  if (m.GetRequestLine(request)) {
    values.push_back("request " + request.GetMethod().str() + " " + request.GetVersion().str());
  } else if (m.GetStatusLine(status)) {
    values.push_back("status " + std::to_string(status.GetStatusCode()) + " " + status.GetReason().str() + " " +
                     status.GetVersion().str());
  }
  values.push_back("vias " + std::to_string(m.GetViaCount()));
  values.push_back("contacts " + std::to_string(PrintedLines(m.GetContactLineCount(), [&](PINDEX i) {
                     return m.GetContactLinePtr(i)->GetValue().GetLength();
                   })));
  values.push_back("routes " + std::to_string(PrintedLines(m.GetRouteCount(), [&](PINDEX i) {
                     return m.GetRoute(i).GetValue().GetLength();
                   })));
  values.push_back("record-routes " + std::to_string(PrintedLines(m.GetRecordRouteLineCount(), [&](PINDEX i) {
                     return m.GetRecordRoute(i).GetValue().GetLength();
                   })));
  return values;
}

// With MESSAGE_FUZZ_STRICT set, also the values the header classes print
// from their parts, which garbage input can make unstable.
std::vector<std::string> HeaderValues(const SIPMessage& m) {
  std::vector<std::string> values = {m.GetStartLineText().str()};
  for (PINDEX i = 0; i < m.GetViaCount(); ++i) values.push_back(Printed(*m.GetViaAt(i)));
  From from;
  if (m.GetFrom(from)) values.push_back(Printed(from));
  To to;
  if (m.GetTo(to)) values.push_back(Printed(to));
  for (PINDEX i = 0; i < m.GetContactLineCount(); ++i)
    if (!m.GetContactLinePtr(i)->GetValue().IsEmpty()) values.push_back(Printed(*m.GetContactLinePtr(i)));
  return values;
}

const bool kStrict = std::getenv("MESSAGE_FUZZ_STRICT") != nullptr;

// The message printed and framed again as a datagram.
std::unique_ptr<SIPMessage> Reparsed(const std::string& text) {
  sip_packet_t packet(true);
  if (!packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) {
    std::fprintf(stderr, "printed message does not frame:\n%s\n", text.c_str());
    std::abort();
  }
  return std::make_unique<SIPMessage>(packet);
}

void Exercise(const SIPMessage& m) {
  const std::string text = m.AsString().str();
  std::unique_ptr<SIPMessage> again = Reparsed(text);
  check_same(KeptValues(m), KeptValues(*again), text);
  if (kStrict) {
    check_same(ShapeValues(m), ShapeValues(*again), text);
    check_same(HeaderValues(m), HeaderValues(*again), text);
  }
  const std::string second = again->AsString().str();
  std::unique_ptr<SIPMessage> third = Reparsed(second);
  check_same(ShapeValues(*again), ShapeValues(*third), second);
  check_same(KeptValues(*again), KeptValues(*third), second);

  SIPMessage copy(m);
  check(copy.AsString().str() == text);
  SIPMessage moved(std::move(copy));
  check(moved.AsString().str() == text);

  SIPMessage response;
  m.CreateResponse(response, 180, "");
  response.AsString();
  m.IsValid(TRUE);
  m.IsValid(FALSE);
  m.IsUnregister();
  m.IsUnsubscribe();
  m.IsUnpublish();
  m.HasSDP();
  m.GetSupportedTags();
  m.GetContactURI();
  m.GetTopRouteURI();
  m.GetFromTag();
  m.GetToTag();

  // The operations that take things out, on a copy.
  SIPMessage work(m);
  work.StampTopVia();
  work.PopTopVia();
  work.PopTopRoute();
  work.PopLastRoute();
  work.PopTopRecordRoute();
  work.SetContactURI(SIPURI("sip:fuzz@192.0.2.1"));
  work.IncrementCSeq();
  work.SetToTag("t");
  work.AsString();
}

class message_framer_t : public sip_stream_framer_t {
 protected:
  void packet_arrived(sip_packet_t* packet) override {
    std::unique_ptr<sip_packet_t> owned(packet);
    SIPMessage m(*owned);
    Exercise(m);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 100000) return 0;

  sip_packet_t datagram(true);
  if (datagram.parse_datagram_copy(data, static_cast<int>(size))) {
    SIPMessage m(datagram);
    Exercise(m);
  }

  // The same bytes as a stream, cut into reads whose lengths the input's
  // own bytes pick, so that lines, CR LF pairs and bodies straddle reads.
  message_framer_t framer;
  for (size_t at = 0, read = 0; at < size; ++read) {
    const size_t wanted = 1 + data[(read * 31 + size) % size] % 64;
    const size_t length = wanted < size - at ? wanted : size - at;
    if (!framer.feed(data + at, static_cast<int>(length))) break;
    at += length;
  }
  return 0;
}
