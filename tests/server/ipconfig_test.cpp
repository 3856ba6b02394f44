// The configuration document through the service: the full read and its
// write read back, the six update operations on a started service, gates
// leaving through the purgatory, and what the registrar serves after them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "host_config_document.h"
#include "host_profile.h"
#include "public_channel.h"
#include "ipconfig_fixture.h"
#include "sip_registrar.h"

namespace {

// The written text is not compared with the source document, since the read normalises some
// values. What must hold is that writing is stable: reading the service's own output and writing
// it again gives the same text.
TEST_F(IpConfigTest, DocumentWrittenAndReadBackIsTheSame) {
  sip_server_t& server = Initialised();
  FullRead(server, three_gates());
  ASSERT_EQ(server.get_gate_count(), 3);
  const std::string first = Write(server);

  sip_gate_t* local = server.find_gate(guid_of(LOCAL_GUID));
  sip_gate_t* outer = server.find_gate(guid_of(OUTER_GUID));
  sip_gate_t* direct = server.find_gate(guid_of(DIRECT_GUID));
  // The three pointers are used without further checks below, so a missing gate has to end the
  // test here.
  ASSERT_TRUE(local && outer && direct);
  EXPECT_TRUE(local->is_local_gate());
  EXPECT_EQ(outer->get_point_type(), OUTER_POINT);
  EXPECT_TRUE(outer->is_dynamic()) << "regtype 4";
  // The document asks for 30.
  EXPECT_EQ(outer->get_expire(), 60) << "an outer gate holds at least 60 s";
  EXPECT_EQ(outer->get_proxy().port, 5070);
  EXPECT_EQ(direct->get_point_type(), DIRECT_POINT);
  EXPECT_TRUE(direct->is_exchange()) << "regtype 5";
  EXPECT_TRUE(direct->is_free_gate());
  EXPECT_EQ(direct->get_exchange_id(), "X1");
  EXPECT_EQ(direct->get_aliases().size(), 2u);
  EXPECT_TRUE(direct->is_gate_address(net_parse("192.0.2.21"), 5080));
  EXPECT_FALSE(direct->is_gate_address(net_parse("192.0.2.21"), 5081));
  EXPECT_TRUE(direct->is_gate_address(net_parse("192.0.2.22"), 1234));
  ASSERT_EQ(local->get_account_count(), 2);
  EXPECT_EQ(hal_utf16_to_utf8(local->get_account_at(0)->get_name()), "phone 101");
  sip_account_t* line = outer->get_account_at(0);
  ASSERT_NE(line, nullptr);
  const sip_profile_t profile = line->get_profile();
  EXPECT_STREQ(profile.user_name, "4951234");
  EXPECT_STREQ(profile.login, "auth-4951234");
  // The reader has resolved the escapes: "p&amp;w&quot;" in the document is p&w" in the profile.
  EXPECT_STREQ(profile.password, "p&w\"");
  ASSERT_EQ(profile.numbers.count, 2);
  ASSERT_EQ(line->get_codecs().size(), 3u);
  // The q values 1, 2 and 3 belong to codecs 0, 18 and 8, so index 0 holds 0 and index 2 holds 8.
  // Codec 18 stays in these records even though it adds no audio format.
  EXPECT_EQ(line->get_codecs()[0].id, 0) << "codecs go by q";
  EXPECT_EQ(line->get_codecs()[2].id, 8);
  EXPECT_EQ(direct->get_account_at(0)->get_dtmf_type(), 1);
  EXPECT_EQ(direct->get_account_at(0)->get_trunk_count(), 4);

  // A second service reads what the first wrote and writes it the same.
  server_.reset();
  // The gate and account pointers and the first server reference are dead from here on; the text
  // in first is what carries over. A new service makes sure nothing is left from the first read.
  sip_server_t& again = Initialised();
  FullRead(again, first);
  EXPECT_EQ(Write(again), first);
  EXPECT_NE(first.find("regtype\" value=\"4\""), std::string::npos);
  EXPECT_NE(first.find("regtype\" value=\"5\""), std::string::npos);
  // The escapes must be back in the output, or the second read would fail or see another password.
  EXPECT_NE(first.find("p&amp;w&quot;"), std::string::npos) << "the stored document keeps the password";
}

// The account's audio formats come from its codec records in q order,
// through the host's codec table: a codec the host does not know (18) or
// one that is not an audio format of the media layer (101) adds nothing.
TEST_F(IpConfigTest, PayloadSetFollowsTheCodecRecords) {
  sip_server_t& server = Initialised();
  std::string text = three_gates();
  // A replace of length 0 is an insertion. By q the records now run 101, 0, 18, 8; with 101 and 18
  // adding nothing, PCMU and PCMA remain in that order.
  text.replace(text.find("<codec id=\"18\" q=\"2\"/>"), 0, "<codec id=\"101\" q=\"0\"/>");
  FullRead(server, text);
  sip_account_t* line = server.find_gate(guid_of(OUTER_GUID))->get_account_at(0);
  ASSERT_NE(line, nullptr);
  // Turns a set into text such as "PCMU/0 PCMA/8", so that order, names and payload types are
  // compared at once. An empty set gives an empty string.
  auto names = [](const payload_set_t& set) {
    std::string out;
    for (int i = 0; i < set.count(); ++i) out += (i ? " " : "") + set[i].name() + "/" + std::to_string(set[i].payload_type());
    return out;
  };
  EXPECT_EQ(names(line->get_payload_set()), "PCMU/0 PCMA/8");
  line->log_account_info();
  EXPECT_EQ(service_log_lines("codec set       : PCMU PCMA").size(), 1u);
  EXPECT_EQ(names(server.find_gate(guid_of(LOCAL_GUID))->get_account_at(0)->get_payload_set()), "")
      << "no codec records, no formats";

  // The host's default phones carry the media layer's two codecs.
  FullRead(server, host_default_config_document("pw-101", "pw-102"));
  // The default document uses the same local gate guid, so the gate is looked up again by it.
  // Index 1 is its second phone.
  EXPECT_EQ(names(server.find_gate(guid_of(LOCAL_GUID))->get_account_at(1)->get_payload_set()), "PCMU/0 PCMA/8");
  // A read with an empty list empties the set.
  std::string bare = host_default_config_document("pw-101", "pw-102");
  // Each turn cuts one element from "<codec id" to the end of its "/>"; the + 2 is the length of
  // that ending. Searching with " id" keeps the enclosing "<codecs" from matching, so the list
  // itself stays, empty.
  while (bare.find("<codec id") != std::string::npos)
    bare.erase(bare.find("<codec id"), bare.find("/>", bare.find("<codec id")) + 2 - bare.find("<codec id"));
  // The same account had two formats after the read before this one, so an empty result shows that
  // the set is replaced and not added to.
  FullRead(server, bare);
  EXPECT_EQ(names(server.find_gate(guid_of(LOCAL_GUID))->get_account_at(1)->get_payload_set()), "");
}

// A full read describes the complete set of gates. Those named again are kept as the same objects
// in the new order, and those left out go to the purgatory, where they stay for a time before they
// are removed.
TEST_F(IpConfigTest, FullReadReordersKeepsAndPurgesGates) {
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  FullRead(server, three_gates());
  sip_gate_t* outer = server.find_gate(guid_of(OUTER_GUID));
  sip_gate_t* direct = server.find_gate(guid_of(DIRECT_GUID));
  EXPECT_TRUE(outer->is_started());

  // The direct gate first, the outer one after it, the local one gone; a
  // gate without a guid and one whose guid does not parse are left out.
  const std::string text = three_gates();
  // The direct gate is the last one, so this piece runs to the end of the document and includes
  // the closing root tag, which is cut off when the new document is put together. The outer piece
  // ends where the direct gate begins.
  const std::string direct_gate = text.substr(text.find("<gate type=\"sip\" guid=\"" + std::string(DIRECT_GUID)));
  const std::string outer_gate =
      text.substr(text.find("<gate type=\"sip\" guid=\"" + std::string(OUTER_GUID)),
                  text.find("<gate type=\"sip\" guid=\"" + std::string(DIRECT_GUID)) -
                      text.find("<gate type=\"sip\" guid=\"" + std::string(OUTER_GUID)));
  FullRead(server, "<ipconfig>" + direct_gate.substr(0, direct_gate.size() - std::string("</ipconfig>").size()) +
                       "<gate type=\"sip\"><property key=\"name\" value=\"no guid\"/></gate>"
                       "<gate type=\"sip\" guid=\"zz\"><property key=\"name\" value=\"bad guid\"/></gate>" +
                       outer_gate + "</ipconfig>");
  EXPECT_EQ(server.get_gate_count(), 2);
  // The local gate. A purged gate is counted here and no longer in get_gate_count, and it is not
  // written out either.
  EXPECT_EQ(server.get_purged_gate_count(), 1);
  EXPECT_EQ(server.find_gate(GUID{}), nullptr) << "a bad guid merges nothing under the all-zero one";
  // The pointers taken before the read are compared, which proves identity and not just an equal
  // guid.
  EXPECT_EQ(server.find_gate(guid_of(DIRECT_GUID)), direct) << "kept, not made anew";
  EXPECT_EQ(server.find_gate(guid_of(OUTER_GUID)), outer);
  EXPECT_EQ(service_log_lines("ip-config : reader failed : guid is empty!").size(), 1u);
  EXPECT_EQ(service_log_lines("ip-config : reader failed : bad guid {zz}").size(), 1u);
  const std::string written = Write(server);
  EXPECT_LT(written.find(DIRECT_GUID), written.find(OUTER_GUID)) << "document order";
  EXPECT_EQ(written.find(LOCAL_GUID), std::string::npos);
  // Together the two steps pin the stay down: a purged gate is still held at 120 s and is gone by
  // 121 s.
  Advance(120000);
  EXPECT_EQ(server.get_purged_gate_count(), 1) << "at 120 s it is still there";
  Advance(1000);
  EXPECT_EQ(server.get_purged_gate_count(), 0);
}

// The six operations, each with a missing and a bad guid, on a started
// service: what changes and what is said.
TEST_F(IpConfigTest, UpdateOperations) {
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  FullRead(server, three_gates());
  const std::string added = "d0000000-0000-4000-8000-000000000001";
  const std::string stream = "e0000000-0000-4000-8000-000000000001";
  // The rows are a sequence and not independent cases. A gate is added with phone 301 and renamed,
  // stream 103 is added to the local gate and changed to 104 under the same guid, 102 is deleted,
  // and last the added gate is deleted. Moving a row breaks those after it.
  struct row_t {
    const char* what;
    const char* op;
    const char* missing_warning;
    const char* bad_warning;
    // Held as std::string because the text is built from temporaries; a pointer into them would
    // dangle once the table is made.
    std::string body;  // the "gate" element's content for the valid row
    std::string guid;
  };
  const row_t rows[] = {
      {"gate-add", "gate-add", "gate add failed : 'guid' attribute not found or empty", "gate add failed : bad guid",
       "<property key=\"name\" value=\"added\"/><property key=\"regtype\" value=\"1\"/>" +
           phone(stream.c_str(), "301", "pw-301"),
       added},
      {"gate-set", "gate-set", "gate set failed : 'guid' attribute not found or empty", "gate set failed : bad guid",
       "<property key=\"name\" value=\"renamed\"/>", added},
      {"stream-add", "stream-add", "stream add failed : gate 'guid' attribute not found or empty",
       "stream add failed : bad gate guid", phone("e0000000-0000-4000-8000-000000000002", "103", "pw-103"),
       LOCAL_GUID},
      {"stream-set", "stream-set", "stream setup failed : gate 'guid' attribute not found or empty",
       "stream setup failed : bad gate guid", phone("e0000000-0000-4000-8000-000000000002", "104", "pw-104"),
       LOCAL_GUID},
      {"stream-del", "stream-del", "stream delete failed : gate 'guid' attribute not found or empty",
       "stream delete failed : bad gate guid", "<stream guid=\"" + std::string(PHONE_102) + "\"/>", LOCAL_GUID},
      {"gate-del", "gate-del", "gate delete failed : 'guid' attribute not found or empty",
       "gate delete failed : bad guid", "", added},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // Read anew for every row, since the valid update of the row before may have changed the
    // counts.
    const int gates = server.get_gate_count();
    const int accounts = server.GetRegistrar().get_account_count();
    Update(server, std::string("<gate op=\"") + row.op + "\">" + row.body + "</gate>");
    Update(server, std::string("<gate op=\"") + row.op + "\" guid=\"not-a-guid\">" + row.body + "</gate>");
    // Both faulty updates have been sent by now, so one line each shows that a missing guid and a
    // bad one are told apart and that neither is reported twice.
    EXPECT_EQ(service_log_lines(row.missing_warning).size(), 1u);
    EXPECT_EQ(service_log_lines(row.bad_warning).size(), 1u);
    EXPECT_EQ(server.get_gate_count(), gates) << "a bad element changes nothing";
    EXPECT_EQ(server.GetRegistrar().get_account_count(), accounts);
    const std::string back =
        Update(server, std::string("<gate op=\"") + row.op + "\" guid=\"" + row.guid + "\">" + row.body + "</gate>");
    EXPECT_NE(back.find("<server name=\"SIP Server\" "), std::string::npos) << back;
    // Every password in the row bodies starts with "pw-", so this one search covers them all. It
    // is the opposite of the stored document, which does keep the password.
    EXPECT_EQ(back.find("pw-"), std::string::npos) << "no password goes back in clear: " << back;
  }
  // What each valid row did, in order.
  EXPECT_EQ(server.find_gate(guid_of(added.c_str())), nullptr);
  // The deleted gate alone: a deleted stream does not count here. The name 'renamed' in the log
  // line below shows that gate-set had taken effect before the delete.
  EXPECT_EQ(server.get_purged_gate_count(), 1);
  EXPECT_EQ(service_log_lines("gate 'renamed' moved to purgatory").size(), 1u);
  sip_gate_t* local = server.find_gate(guid_of(LOCAL_GUID));
  // The count goes from 2 to 3 with stream-add, stays at 3 with stream-set and returns to 2 with
  // stream-del. Phone 101 keeps index 0, and the new stream moves up to index 1.
  ASSERT_EQ(local->get_account_count(), 2) << "103 added (then made 104), 102 deleted";
  EXPECT_STREQ(local->get_account_at(1)->get_profile().user_name, "104");
  // A 401 is the registrar's request for credentials, so it proves that the user is known; no test
  // here goes on to log in. Users 102 and 301 were served earlier and get a 404, while a user that
  // was never served gets no answer at all (0 from Register).
  EXPECT_EQ(Register("104"), 401) << "the changed stream is served";
  EXPECT_EQ(Register("101"), 401);
  EXPECT_EQ(Register("102"), 404) << "the deleted stream is not";
  EXPECT_EQ(Register("301"), 404) << "the deleted gate's phones are not";

  // Letter case counts in "op", and an existing gate is not added twice.
  Update(server, "<gate op=\"Gate-Add\" guid=\"" + added + "\"/>");
  // The guid is valid and free, so the spelling of "op" is the one thing that can have stopped the
  // add.
  EXPECT_EQ(server.find_gate(guid_of(added.c_str())), nullptr);
  Update(server, "<gate op=\"gate-add\" guid=\"" + std::string(OUTER_GUID) + "\"/>");
  EXPECT_EQ(service_log_lines("gate add failed : already exist").size(), 1u);
  // The guid is that of phone 101 but the user is 999, so an overwrite would show in the user
  // name.
  Update(server, "<gate op=\"stream-add\" guid=\"" + std::string(LOCAL_GUID) + "\">" +
                     phone(PHONE_101, "999", "x") + "</gate>");
  EXPECT_STREQ(local->get_account_at(0)->get_profile().user_name, "101") << "an existing stream stays as it was";

  // Past the 120 s a purged gate is held, so the gate deleted in the last row is gone.
  Advance(121000);
  EXPECT_EQ(server.get_purged_gate_count(), 0);
}

// The phones of the local gate are served after the service stops and
// starts again, and a gate's accounts start again with it.
TEST_F(IpConfigTest, PhonesAreServedAfterARestartOfTheService) {
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  FullRead(server, three_gates());
  EXPECT_EQ(Register("101"), 401);
  // The short wait is enough because silence is the expected result, and it is spent in real time.
  EXPECT_EQ(Register("555", 300), 0) << "the stack's filter drops a REGISTER for a user it does not serve";
  ASSERT_EQ(server.stop_service(), HAL_OK);
  // No document is read between the stop and this start: the gates and accounts must have survived
  // the stop with their configuration.
  ASSERT_EQ(server.start_service(), HAL_OK);
  sip_gate_t* local = server.find_gate(guid_of(LOCAL_GUID));
  EXPECT_TRUE(local->is_started());
  EXPECT_TRUE(local->get_account_at(0)->is_started());
  EXPECT_EQ(Register("101"), 401);
  EXPECT_EQ(Register("102"), 401);
}

// The host program's edit of its document: the update it sends adds phone
// 103 and leaves 101 served; a document it refuses changes nothing.
TEST_F(IpConfigTest, HostEditOfTheDocumentReachesTheService) {
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  const std::string loaded = host_default_config_document("pw-101", "pw-102");
  // Goes through the host program's own read and not through FullRead, so the drain that FullRead
  // would do follows here.
  host_config_full_read(server, loaded);
  g_async_caller.drain();
  ASSERT_EQ(Register("101"), 401);
  // Shows that 103 is unknown beforehand, so that the 401 after the update can be put down to the
  // update.
  EXPECT_EQ(Register("103", 300), 0);
  const std::string before = Write(server);

  // Three kinds of refusal: a document cut short by 20 characters, one with a DOCTYPE, and one
  // whose gate holds an element "x". The host's check is the one thing that runs on them, and the
  // service must write the same text afterwards as before.
  for (const std::string& bad : std::vector<std::string>{loaded.substr(0, loaded.size() - 20), "<!DOCTYPE x><ipconfig/>",
                                 "<ipconfig><gate guid=\"" + std::string(LOCAL_GUID) + "\"><x/></gate></ipconfig>"}) {
    std::string why;
    ASSERT_FALSE(host_check_config_document(bad, why));
  }
  EXPECT_EQ(Write(server), before);

  std::string edited = loaded;
  // The last "</gate>" closes the gate the phone is to join, so inserting in front of it adds a
  // stream at the end of that gate. The count of 3 in the local gate below confirms where it went.
  edited.insert(edited.rfind("</gate>"), phone("a0000000-0000-4000-8000-000000000103", "103", "pw-103"));
  int operations = 0;
  // The two documents are compared and the difference becomes update operations. One new phone
  // must give exactly one, and not a renewal of the whole gate, which would touch 101 as well.
  const std::string update = host_config_update_document(loaded, edited, operations);
  ASSERT_EQ(operations, 1) << update;
  xml_reader_t reader(update);
  config_writer_t writer;
  server.ip_config_update(reader, writer);
  EXPECT_EQ(Register("103"), 401);
  EXPECT_EQ(Register("101"), 401);
  EXPECT_EQ(server.find_gate(guid_of(LOCAL_GUID))->get_account_count(), 3);
}

// A public gate starts the public-channel listener when it is applied.
TEST_F(IpConfigTest, PublicGateStartsTheChannelListener) {
  // The port is picked and put into the profile before the service is initialised, so the values
  // are in place whenever the service reads them.
  const uint16_t pc_port = free_port();
  host_set_profile_value(u"PC_LISTENER_ADDRESS", u"127.0.0.1");
  host_set_profile_value(u"PC_LISTENER_PORT", hal_utf8_to_utf16(std::to_string(pc_port)).c_str());
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  // This attempt must fail, otherwise the later success would not prove that the gate started the
  // listener. It has its own client object, so the second attempt starts fresh.
  public_channel_client_t before;
  EXPECT_FALSE(before.connect(loopback(), pc_port, 500)) << "no listener without a public gate";
  // Here regtype 3 makes the gate a public one. The listener has to come up on a running service,
  // from the update alone and without a restart.
  Update(server, "<gate op=\"gate-add\" guid=\"33333333-4444-4555-8666-777777777777\">"
                 "<property key=\"name\" value=\"public\"/><property key=\"regtype\" value=\"3\"/></gate>");
  public_channel_client_t client;
  EXPECT_TRUE(client.connect(loopback(), pc_port));
}

}  // namespace
