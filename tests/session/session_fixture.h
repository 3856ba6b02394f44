// Messages from text and a manager that makes plain sessions and records
// what it is handed as orphans, for the session layer's tests.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sip_packet.h"
#include "sip_session.h"
#include "sip_session_manager.h"

namespace session_test {

// Takes well-formed dotted IPv4 text. The result is in network byte order, so its s_addr can go
// straight into a profile.
inline in_addr addr(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return a;
}

inline std::string Text(const PString& s) { return std::string(static_cast<const char*>(s)); }

// A message as a peer sends it; source and interface as a transport sets them.
inline SIPMessage Parse(const std::string& text, const char* source = "10.0.0.9", uint16_t source_port = 5099,
                        const char* local = "10.0.0.1", uint16_t local_port = 5060) {
  sip_packet_t packet(true);
  packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()));
  SIPMessage message(packet);
  // A test that needs another transport than 0 calls SetRemoteAddress again before it makes the
  // session.
  message.SetRemoteAddress(addr(source), source_port, 0);
  message.SetLocalAddress(addr(local), local_port);
  return message;
}

// Each header line in extra must bring its own CRLF, because Content-Length follows directly. The
// branch is built from the Call-ID, so messages with different Call-IDs belong to different
// transactions.
inline std::string Invite(const std::string& call_id, const std::string& extra = "",
                          const std::string& via_host = "10.0.0.9:5099") {
  return "INVITE sip:bob@10.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + via_host + ";branch=z9hG4bK-" + call_id + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:alice@10.0.0.9>;tag=alice-tag\r\n"
         "To: <sip:bob@10.0.0.1>\r\n"
         "Call-ID: " + call_id + "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:alice@10.0.0.9:5099>\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

// A session that counts its destroy runs and its deletion.
class counted_session_t : public SIPSession {
 public:
  using SIPSession::SIPSession;
  // Destroy has to run here, while the object is still a counted_session_t. From a base destructor
  // the virtual call would no longer reach OnDestroySession below, and the run would go uncounted.
  ~counted_session_t() override {
    Destroy(false);
    deleted.fetch_add(1);
  }
  void OnDestroySession() override {
    destroy_runs.fetch_add(1);
    SIPSession::OnDestroySession();
  }
  bool OnIncomingSIPMessage(const sip_event_message_t& event) override {
    received.fetch_add(1);
    return SIPSession::OnIncomingSIPMessage(event);
  }
  std::atomic<int> destroy_runs{0};
  // Static because it is read after the session is gone. It is not reset between tests, so compare
  // it with an earlier reading.
  static inline std::atomic<int> deleted{0};
  std::atomic<int> received{0};
};

class test_manager_t : public SIPSessionManager {
 public:
  explicit test_manager_t(SIPUserAgent* owner = nullptr, int processors = 1)
      : SIPSessionManager(owner, processors, "Test Manager") {}
  // Stops before the members below are destroyed, while calls still reach the overrides of this
  // class.
  ~test_manager_t() override { Stop(); }

  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override {
    return new counted_session_t(this, profile, call_id);
  }
  SIPSession* OnCreateServerSession(SIPMessage& request) override {
    if (IsStopped() || refuse_new) return nullptr;
    return new counted_session_t(this, request);
  }
  // The lock covers the list only and is released before the base class runs, which may send an
  // answer.
  void OnOrphanedMessage(const SIPMessage& message, int code) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      orphans.push_back(Text(message.GetStartLineText()) + " -> " + std::to_string(code));
    }
    if (pass_orphans) SIPSessionManager::OnOrphanedMessage(message, code);
  }
  std::vector<std::string> Orphans() {
    std::lock_guard<std::mutex> hold(lock);
    return orphans;
  }

  bool pass_orphans = false;
  bool refuse_new = false;
  std::mutex lock;
  std::vector<std::string> orphans;
};

}  // namespace session_test
