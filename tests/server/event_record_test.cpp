// The host's subscription record and the messages it describes: what a
// received SUBSCRIBE or NOTIFY response fills in, the answer and the NOTIFY
// made from what the host wrote, the bounds on every text and on the body,
// and no line end from either side inside a header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "accounts/sip_event_record.h"
#include "hal_memory.h"
#include "hal_text.h"
#include "live_counters.h"
#include "sip_message.h"
#include "sip_packet.h"

namespace {

// A failed parse is recorded with EXPECT rather than ASSERT, because this helper returns a value
// and a fatal assertion needs a void function. The test therefore carries on with whatever message
// the packet gives, and the offending text is printed with the failure.
SIPMessage parse(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  return SIPMessage(packet);
}

// The extra text must be whole header lines, each ending in CRLF, since it is placed directly
// before Content-Length. That length is computed from the body, so a test can pass a body of any
// size and the message stays consistent.
std::string subscribe(const std::string& extra, const std::string& body = "") {
  return "SUBSCRIBE sip:101@192.0.2.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK-rec\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:watcher@192.0.2.9>;tag=w-1\r\n"
         "To: <sip:101@192.0.2.1>\r\n"
         "Call-ID: rec-1@192.0.2.9\r\n"
         "CSeq: 1 SUBSCRIBE\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Taking the field as a reference to an array lets only fields of the full declared size through;
// a plain pointer does not compile.
std::string text_of(const char16_t (&field)[HAL_SIPEVENTS_TEXT]) { return hal_sipevents_text(field, 1024); }

// The field is zeroed first, so nothing of a longer earlier text remains when a test sets it
// twice. At most one unit less than the field is copied, which leaves the last unit as the
// terminating zero.
void set(char16_t (&field)[HAL_SIPEVENTS_TEXT], const std::u16string& text) {
  std::memset(field, 0, sizeof(field));
  std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), HAL_SIPEVENTS_TEXT - 1), field);
}

// The text is copied into the returned string before the temporary from AsString goes away. The
// copy ends at the first zero byte, so bodies compared through it must be plain text.
std::string wire(const SIPMessage& message) { return static_cast<const char*>(message.AsString()); }

class EventRecordTest : public LiveCountersTest {};

TEST_F(EventRecordTest, SubscribeFillsTheRecord) {
  // The first argument asks for a body buffer beside the record, the second presets status_code. A
  // request has no status line, so the 200 must still be there after filling.
  sip_event_record_t record(true, 200);
  ASSERT_NE(record.get(), nullptr);
  // Accept is sent on two lines on purpose: the record has one field for it, and the values must
  // arrive there in order, joined by a comma and a space.
  const SIPMessage request = parse(subscribe("Event: presence;id=7\r\n"
                                             "Accept: application/pidf+xml\r\n"
                                             "Accept: application/xpidf+xml\r\n"
                                             "Allow-Events: presence, dialog\r\n"
                                             "Expires: 600\r\n"
                                             "Content-Type: text/plain\r\n",
                                             "hello"));
  ASSERT_TRUE(hal_sipevents_from_message(*record.get(), request));
  const HAL_SIPEVENTS_INFO& info = *record.get();
  EXPECT_EQ(text_of(info.call_id), "rec-1@192.0.2.9");
  EXPECT_EQ(text_of(info.event), "presence;id=7");
  EXPECT_EQ(text_of(info.accept), "application/pidf+xml, application/xpidf+xml");
  EXPECT_EQ(text_of(info.allow_events), "presence, dialog");
  EXPECT_NE(text_of(info.to).find("sip:101@192.0.2.1"), std::string::npos);
  EXPECT_NE(text_of(info.from).find("tag=w-1"), std::string::npos);
  EXPECT_EQ(text_of(info.content_type), "text/plain");
  EXPECT_EQ(info.expires, 600);
  EXPECT_EQ(info.min_expires, 0);
  EXPECT_EQ(info.status_code, 200u) << "a request keeps the preset status";
  // This one stops the test on failure, because the next line reads exactly five bytes from the
  // buffer, by length and not up to a terminator.
  ASSERT_EQ(info.body_length, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.body), 5), "hello");
}

TEST_F(EventRecordTest, ResponseGivesItsStatusAndNeedsNoEvent) {
  // With the status preset to 0, the 200 checked below can only come from the response's status
  // line. The unusual reason phrase likewise shows that the text is taken from the message and not
  // from a table of default phrases.
  sip_event_record_t record(false, 0);
  const SIPMessage response = parse("SIP/2.0 200 Fine Thanks\r\n"
                                    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-n\r\n"
                                    "From: <sip:101@192.0.2.1>;tag=a\r\n"
                                    "To: <sip:watcher@192.0.2.9>;tag=w-1\r\n"
                                    "Call-ID: rec-1@192.0.2.9\r\n"
                                    "CSeq: 2 NOTIFY\r\n"
                                    "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(hal_sipevents_from_message(*record.get(), response));
  EXPECT_EQ(record.get()->status_code, 200u);
  EXPECT_EQ(text_of(record.get()->reason), "Fine Thanks");
}

TEST_F(EventRecordTest, RequestsMissingWhatNamesThemGiveNoRecord) {
  struct row_t {
    const char* what;
    std::string text;
  };
  const std::string base = subscribe("Event: presence\r\n");
  // The line is passed with its CRLF so that no blank line is left behind to end the headers
  // early. It must match the base text exactly: if it is not found, erase throws for a position
  // past the end.
  auto without = [&](const std::string& line) {
    std::string text = base;
    text.erase(text.find(line), line.size());
    return text;
  };
  const std::string long_id(256, 'c');
  std::string long_call = base;
  // 15 is the length of the Call-ID being replaced. The new one has 256 characters, one more than
  // the field can hold. It is refused rather than cut, since a shortened Call-ID would name a
  // different dialog.
  long_call.replace(long_call.find("rec-1@192.0.2.9"), 15, long_id);
  const std::vector<row_t> rows = {
      {"no Event", without("Event: presence\r\n")},
      {"no To", without("To: <sip:101@192.0.2.1>\r\n")},
      {"no From", without("From: <sip:watcher@192.0.2.9>;tag=w-1\r\n")},
      {"no Call-ID", without("Call-ID: rec-1@192.0.2.9\r\n")},
      {"a Call-ID longer than the field", long_call},
  };
  for (const row_t& row : rows) {
    sip_event_record_t record(true, 200);
    sip_packet_t packet(true);
    // A message the parser itself turns down never reaches the record, so the row ends here; the
    // expectation below is for those that do parse.
    if (!packet.parse_datagram_copy(row.text.data(), static_cast<int>(row.text.size()))) continue;
    EXPECT_FALSE(hal_sipevents_from_message(*record.get(), SIPMessage(packet))) << row.what;
  }
  std::string fits = base;
  // The other side of the limit: 255 characters plus the terminator still fit.
  fits.replace(fits.find("rec-1@192.0.2.9"), 15, std::string(255, 'c'));
  sip_event_record_t record(true, 200);
  EXPECT_TRUE(hal_sipevents_from_message(*record.get(), parse(fits))) << "255 characters fit";
}

TEST_F(EventRecordTest, IntervalsAreHeldToWhatASessionGrants) {
  // 4294967296 is 2 to the power 32 and would wrap to 0 in 32 bits, so a result of 86400 shows
  // that the value is capped and not truncated. A negative interval becomes 0. The last row has no
  // Expires at all, which leaves expires at 0, while its Min-Expires is held to the same upper
  // bound.
  const std::vector<std::pair<std::string, int32_t>> rows = {
      {"Expires: 4294967296\r\n", 86400}, {"Expires: -5\r\n", 0}, {"Expires: 90000\r\n", 86400},
      {"Min-Expires: 99999999\r\n", 0}};
  for (const auto& [line, expires] : rows) {
    sip_event_record_t record(false, 200);
    ASSERT_TRUE(hal_sipevents_from_message(*record.get(), parse(subscribe("Event: presence\r\n" + line))));
    EXPECT_EQ(record.get()->expires, expires) << line;
    EXPECT_LE(record.get()->min_expires, 86400) << line;
  }
}

TEST_F(EventRecordTest, BodyIsCopiedOnlyWhenItFits) {
  // 2048 bytes fill the buffer exactly. One byte more and nothing is copied: the length is 0, not
  // 2048, so the host never sees a partial body, yet the call still succeeds.
  for (const size_t size : {size_t{2048}, size_t{2049}}) {
    sip_event_record_t record(true, 200);
    ASSERT_TRUE(hal_sipevents_from_message(*record.get(),
                                           parse(subscribe("Event: presence\r\n", std::string(size, 'b')))));
    EXPECT_EQ(record.get()->body_length, size == 2048 ? 2048u : 0u) << size;
    EXPECT_EQ(text_of(record.get()->event), "presence") << "the rest is filled whatever the body";
  }
  // Without a buffer even a one-byte body is left out, and this too is no failure.
  sip_event_record_t without_buffer(false, 200);
  ASSERT_TRUE(hal_sipevents_from_message(*without_buffer.get(), parse(subscribe("Event: presence\r\n", "x"))));
  EXPECT_EQ(without_buffer.get()->body_length, 0u);
}

TEST_F(EventRecordTest, LongTextsAreHeldToTheField) {
  std::string many;
  // Nine values with their separators take 243 characters, so the tenth crosses the limit of 255
  // and the remaining ones have no room.
  for (int i = 0; i < 200; ++i) many += "Accept: application/type-number-" + std::to_string(i) + "\r\n";
  const std::string long_event = "presence;x=" + std::string(400, 'e');
  sip_event_record_t record(true, 200);
  ASSERT_TRUE(hal_sipevents_from_message(*record.get(), parse(subscribe("Event: " + long_event + "\r\n" + many))));
  // The event is 411 characters long and is cut to its first 255, unlike a Call-ID of excessive
  // length, which makes the whole call fail.
  EXPECT_EQ(text_of(record.get()->event), long_event.substr(0, 255));
  const std::string accept = text_of(record.get()->accept);
  EXPECT_EQ(accept.size(), 255u);
  EXPECT_EQ(accept.rfind("application/type-number-0, application/type-number-1, ", 0), 0u) << accept;
}

TEST_F(EventRecordTest, AnswerFromTheRecord) {
  struct row_t {
    uint32_t code;
    std::u16string reason;
    int32_t expires;
    std::string line;
    std::string expires_header;
  };
  // An empty reason gives the usual phrase for the code, such as Busy Here for 486. An interval of
  // 0 means no Expires header. A code outside the SIP range, 70000, goes out as 500, and for that
  // row only the start of the status line is compared.
  const std::vector<row_t> rows = {
      {200, u"OK", 3600, "SIP/2.0 200 OK", "Expires: 3600"},
      {200, u"", 0, "SIP/2.0 200 OK", ""},
      {403, u"Not Now", 0, "SIP/2.0 403 Not Now", ""},
      {486, u"", 0, "SIP/2.0 486 Busy Here", ""},
      {70000, u"Huge", 0, "SIP/2.0 500 ", ""},
  };
  for (const row_t& row : rows) {
    sip_event_record_t record(false, row.code);
    set(record.get()->reason, row.reason);
    record.get()->expires = row.expires;
    SIPMessage response;
    // The response is always created as 200, so a 403 or 486 on the wire shows that the record's
    // status replaced it.
    ASSERT_TRUE(parse(subscribe("Event: presence\r\n")).CreateResponse(response, 200));
    hal_sipevents_to_response(*record.get(), response);
    const std::string text = wire(response);
    EXPECT_EQ(text.rfind(row.line, 0), 0u) << text;
    if (row.expires_header.empty()) {
      EXPECT_EQ(text.find("Expires:"), std::string::npos) << text;
    } else {
      // The leading CRLF ties the match to the start of a header line, so a Min-Expires header
      // could not satisfy it.
      EXPECT_NE(text.find("\r\n" + row.expires_header + "\r\n"), std::string::npos) << text;
    }
  }
  // 423 is the SIP answer for an interval that is too brief, and it tells the subscriber the
  // shortest one accepted through Min-Expires.
  sip_event_record_t record(false, 423);
  record.get()->min_expires = 900;
  set(record.get()->retry_after, u"30");
  set(record.get()->allow_events, u"presence");
  SIPMessage response;
  ASSERT_TRUE(parse(subscribe("Event: presence\r\n")).CreateResponse(response, 200));
  hal_sipevents_to_response(*record.get(), response);
  const std::string text = wire(response);
  EXPECT_NE(text.find("\r\nMin-Expires: 900\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nRetry-After: 30\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nAllow-Events: presence\r\n"), std::string::npos) << text;
}

TEST_F(EventRecordTest, HostTextsCarryNoLineEndAndStayWholeCharacters) {
  sip_event_record_t record(true, 200);
  HAL_SIPEVENTS_INFO& info = *record.get();
  set(info.reason, u"OK\r\nX-Injected: 1");
  set(info.event, u"presence\r\nX-Injected: 2");
  set(info.subscription_state, u"active\nX-Injected: 3");
  set(info.content_type, u"application/pidf+xml");
  SIPMessage response;
  ASSERT_TRUE(parse(subscribe("Event: presence\r\n")).CreateResponse(response, 200));
  hal_sipevents_to_response(info, response);
  SIPMessage notify = parse(subscribe("Event: presence\r\n"));
  hal_sipevents_to_notify(notify, info);
  // Only a line break followed by the name counts as a failure. The injected words may stay inside
  // the value, where they are harmless text and not a header of their own.
  for (const std::string& text : {wire(response), wire(notify)})
    EXPECT_EQ(text.find("\nX-Injected"), std::string::npos) << text;

  // A reason of 300 two-byte characters: at most 255 bytes, never half one.
  std::u16string accented(300, u'\u00e9');
  set(info.reason, accented);
  info.status_code = 486;
  // The same response is written a second time, so the new status and reason must replace those of
  // the first call.
  hal_sipevents_to_response(info, response);
  StatusLine status;
  ASSERT_TRUE(response.GetStatusLine(status));
  EXPECT_LE(status.GetReason().GetLength(), 255);
  EXPECT_EQ(status.GetReason().GetLength() % 2, 0) << "whole characters only";
  // Each character takes two bytes in UTF-8 and the limit of 255 is odd, so a plain cut would
  // split the last one. 127 characters, 254 bytes, is the most that fits whole.
  EXPECT_EQ(hal_utf8_to_utf16(status.GetReason().str()), accented.substr(0, 127));
}

TEST_F(EventRecordTest, NotifyFromTheRecord) {
  sip_event_record_t record(true, 200);
  HAL_SIPEVENTS_INFO& info = *record.get();
  set(info.event, u"presence");
  set(info.subscription_state, u"active;expires=600");
  set(info.content_type, u"application/pidf+xml");
  set(info.content_encoding, u"gzip");
  set(info.content_language, u"fr");
  set(info.content_disposition, u"session");
  const std::string body = "<presence entity=\"sip:101@192.0.2.1\"/>";
  std::memcpy(info.body, body.data(), body.size());
  // The host states the length itself; the buffer behind info.body belongs to the record and has
  // room for 2048 bytes.
  info.body_length = static_cast<uint32_t>(body.size());
  // The message starts with another event and an empty body, so the checks below show that Event
  // and Content-Length are replaced and not added a second time.
  SIPMessage notify = parse(subscribe("Event: dialog\r\n"));
  hal_sipevents_to_notify(notify, info);
  const std::string text = wire(notify);
  for (const char* line : {"Event: presence", "Subscription-State: active;expires=600",
                           "Content-Type: application/pidf+xml", "Content-Encoding: gzip", "Content-Language: fr",
                           "Content-Disposition: session"})
    EXPECT_NE(text.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("Event: dialog"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << text;
  // The body comes last in a SIP message, so the tail of the text must equal it byte for byte.
  EXPECT_EQ(text.substr(text.size() - body.size()), body);

  // A length past the buffer the host named is held to the buffer.
  info.body_size = 4;
  // body_length still says 38 while body_size is now 4, so the smaller one decides and only the
  // first four bytes are sent.
  SIPMessage short_notify = parse(subscribe("Event: presence\r\n"));
  hal_sipevents_to_notify(short_notify, info);
  EXPECT_EQ(static_cast<const char*>(short_notify.GetBody()), body.substr(0, 4));
}

TEST_F(EventRecordTest, RecordsAreCountedAndFreed) {
  // Counts are compared with this starting value, so records alive elsewhere in the process do not
  // matter.
  const int64_t before = RC_GetObjectCount(RC_OBJ_HOST_RECORD);
  {
    sip_event_record_t with_body(true, 200);
    // The record and its body buffer count as one object each, hence two here and only one more
    // for the record without a buffer.
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_HOST_RECORD), before + 2);
    EXPECT_EQ(with_body.get()->body_size, 2048u);
    sip_event_record_t bare(false, 0);
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_HOST_RECORD), before + 3);
    EXPECT_EQ(bare.get()->body, nullptr);
  }
  // Both records went out of scope at the closing brace, so their destructors have run and every
  // object counted above must be gone.
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_HOST_RECORD), before);
}

}  // namespace
