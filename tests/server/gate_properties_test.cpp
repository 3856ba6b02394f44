// Gates' and accounts' properties as the applies publish them and as the
// host changes them at run time; passwords never shown; values out of
// their range refused.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "ipconfig_fixture.h"
#include "hal_net.h"
#include "sip_registrar.h"

namespace {

// The tests edit properties the way the host does: find the published group by its full name,
// write new text into the parameter, then report the change to the server. Names nest: a gate's
// group is "sip/g:" plus its GUID, an account's group adds "/s:" plus the account's GUID, and a
// property adds "/p:" plus its key. A lookup here needs the whole name, not just its last part.
class GatePropertiesTest : public IpConfigTest {
 protected:
  std::shared_ptr<config_group_t> GateGroup(const char* gate) {
    return server_->get_config()->find_group((u"sip/g:" + hal_utf8_to_utf16(gate)).c_str());
  }
  // The account's group is looked up inside its gate's group, so a missing gate and a missing
  // account both come back as null. One test relies on that null to show that a stream published
  // nothing.
  std::shared_ptr<config_group_t> AccountGroup(const char* gate, const char* account) {
    auto group = GateGroup(gate);
    if (!group) return nullptr;
    return group->find_group((u"sip/g:" + hal_utf8_to_utf16(gate) + u"/s:" + hal_utf8_to_utf16(account)).c_str());
  }
  // Keys (after "/p:") of a group's properties in order.
  static std::vector<std::string> Keys(config_group_t& group) {
    // The order and the set of properties are taken from the printed listing, one "name = value"
    // per line. A line such as "sip/g:X/p:expire = 60" in the group "sip/g:X" yields the key
    // "expire".
    std::u16string listing;
    group.list_to(listing);
    std::vector<std::string> out;
    const std::string text = hal_utf16_to_utf8(listing);
    const std::string own = hal_utf16_to_utf8(group.get_name());
    size_t start = 0;
    while (start < text.size()) {
      // For a last line without a newline, end is npos; the length end - start is then larger than
      // the text and substr cuts it at the end, after which the loop breaks below.
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // The text before the first "/p:" must equal the group's own name, which drops an account's
      // lines when a gate is listed. A second "/p:" ahead of " = " marks a property nested under
      // another one, and such a line is dropped as well; when there is no second one, find gives
      // npos, which is greater than eq, so the line passes.
      const size_t mark = line.find("/p:");
      const size_t eq = line.find(" = ");
      // Only the group's own lines, not those of a child group.
      if (mark != std::string::npos && eq != std::string::npos && line.substr(0, mark) == own &&
          line.find("/p:", mark + 3) > eq)
        out.push_back(line.substr(mark + 3, eq - mark - 3));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  // The host edits one property and reports it.
  void Change(config_group_t& group, const std::u16string& key, const char16_t* value) {
    // A failed ASSERT leaves only this helper and not the test that called it, so the test runs on
    // with the old value and its own checks fail after this one. The key in the message tells
    // which property was missing.
    config_parameter_t* parameter = group.get(key.c_str());
    ASSERT_NE(parameter, nullptr) << hal_utf16_to_utf8(key);
    parameter->set_string(value);
    // Writing the parameter changes the published value; this event is what tells the server to
    // carry it over to the gate or account, so the two calls belong together and in this order.
    server_->hw_config_property_changed_event(parameter);
  }
  void ChangeGate(const char* gate, const char* key, const char16_t* value) {
    auto group = GateGroup(gate);
    ASSERT_TRUE(group);
    Change(*group, u"sip/g:" + hal_utf8_to_utf16(gate) + u"/p:" + hal_utf8_to_utf16(key), value);
  }
  void ChangeAccount(const char* gate, const char* account, const char* key, const char16_t* value) {
    auto group = AccountGroup(gate, account);
    ASSERT_TRUE(group);
    Change(*group, u"sip/g:" + hal_utf8_to_utf16(gate) + u"/s:" + hal_utf8_to_utf16(account) + u"/p:" +
                       hal_utf8_to_utf16(key),
           value);
  }
  // Reads the whole log as it stands at the moment of the call, so it has to be called after the
  // action under test. A file that can't be opened gives an empty string, in which no password
  // would be found either; the password test therefore also looks for lines that must be present.
  std::string ServiceLog() const {
    std::ifstream in(folder_ + "/sip/sip.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The service is started first and the gates are read into it afterwards, so the tests see
  // properties published on a running service. EXPECT is used because ASSERT needs a function that
  // returns void.
  sip_server_t& Started() {
    sip_server_t& server = Initialised();
    EXPECT_EQ(server.start_service(), HAL_OK);
    FullRead(server, three_gates());
    return server;
  }
};

// The rows compare whole key lists, so a property that is added, lost or moved to another place
// fails the test for that kind of gate or account. The checks after the loop look at single
// parameters: their kind, title, limits and shown value.
TEST_F(GatePropertiesTest, EachKindOfGateAndAccountPublishesItsProperties) {
  Started();
  struct row_t {
    const char* what;
    // A function and not a ready pointer, so that the lookup happens inside the loop, under the
    // row's trace, and a missing group is reported with the row's name.
    std::function<std::shared_ptr<config_group_t>()> group;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> answers = {"disabled-answer", "declined-answer", "error-answer",
                                            "disconnect-answer"};
  // Appends the four answer keys behind the gate's own ones, which is where each gate is expected
  // to publish them. The keys are taken by value, so the shared answers list stays unchanged for
  // the next row.
  auto with = [&](std::vector<std::string> keys) {
    keys.insert(keys.end(), answers.begin(), answers.end());
    return keys;
  };
  const std::vector<std::string> common = {"replace-user-name", "dtmftype", "enable-inband-dtmf", "wait-ack",
                                           "can-reinvite", "fax-enable", "fax-outgoing-timeout",
                                           "fax-enable-ecm", "use-remote-address", "g711-size"};
  auto account = [&](std::vector<std::string> keys) {
    keys.insert(keys.end(), common.begin(), common.end());
    return keys;
  };
  // The kinds differ in more than length: the local gate has no address or NAT setting,
  // "sipproxyaddress", "expire" and "search-in-to" belong to the outer gate alone, and
  // "from-domain" to the exchange gate. A direct stream has "defaultcallerid" where a phone has
  // its user name, login, password and expiry.
  const row_t rows[] = {
      {"local gate", [&] { return GateGroup(LOCAL_GUID); },
       with({"gate-info", "interface-address", "search-in-from"})},
      {"outer gate", [&] { return GateGroup(OUTER_GUID); },
       with({"gate-info", "interface-address", "address", "sipproxyaddress", "use-nat", "expire", "search-in-to",
             "def-caller-id"})},
      {"exchange gate", [&] { return GateGroup(DIRECT_GUID); },
       with({"gate-info", "interface-address", "address", "use-nat", "from-domain", "def-caller-id"})},
      {"phone", [&] { return AccountGroup(LOCAL_GUID, PHONE_101); },
       account({"account-info", "enabled", "username", "login", "password", "expires"})},
      {"direct stream", [&] { return AccountGroup(DIRECT_GUID, DIRECT_STREAM); },
       account({"account-info", "enabled", "defaultcallerid"})},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    auto group = row.group();
    ASSERT_TRUE(group);
    EXPECT_EQ(Keys(*group), row.keys);
  }
  EXPECT_FALSE(AccountGroup(OUTER_GUID, OUTER_STREAM)) << "a stream of a dynamic gate publishes nothing";
  // Titles, kinds and values of a few.
  auto outer = GateGroup(OUTER_GUID);
  const std::u16string prefix = u"sip/g:" + hal_utf8_to_utf16(OUTER_GUID) + u"/p:";
  config_parameter_t* info = outer->get((prefix + u"gate-info").c_str());
  EXPECT_EQ(hal_utf16_to_utf8(info->get_value()), "Шлюз с регистрацией во время звонка");
  EXPECT_EQ(info->get_word(), config_parameter_t::WORD_INFO);
  config_parameter_t* expire = outer->get((prefix + u"expire").c_str());
  EXPECT_EQ(expire->get_kind(), config_parameter_t::INTEGER);
  EXPECT_EQ(std::u16string(expire->get_value()), u"60");
  EXPECT_EQ(hal_utf16_to_utf8(expire->get_title()), "Период перерегистрации, сек");
  EXPECT_EQ(std::u16string(outer->get((prefix + u"sipproxyaddress").c_str())->get_value()), u"192.0.2.10:5070");
  // This property carries a group of its own, whose members are named from "/p:" on without the
  // gate's prefix. It is not among the outer gate's expected keys above, although it is there to
  // be fetched. The limits of 10 and 60 are the published side of the range that
  // OutOfRangeValuesAreRefusedOrHeld tries with a 5.
  config_parameter_t* keep_alive = outer->get((prefix + u"keep-alive").c_str());
  ASSERT_NE(keep_alive, nullptr);
  ASSERT_TRUE(keep_alive->get_group());
  config_parameter_t* period = keep_alive->get_group()->get(u"/p:keep-alive-value");
  ASSERT_NE(period, nullptr);
  EXPECT_EQ(period->get_min(), 10);
  EXPECT_EQ(period->get_max(), 60);
  config_parameter_t* nat = outer->get((prefix + u"use-nat").c_str());
  EXPECT_EQ(nat->get_kind(), config_parameter_t::ENUMERATION);
  EXPECT_EQ(nat->get_items().size(), 2u);
  auto phone_group = AccountGroup(LOCAL_GUID, PHONE_101);
  config_parameter_t* password = phone_group->get(
      (u"sip/g:" + hal_utf8_to_utf16(LOCAL_GUID) + u"/s:" + hal_utf8_to_utf16(PHONE_101) + u"/p:password").c_str());
  EXPECT_TRUE(password->is_secret());
  EXPECT_EQ(password->shown_value(), u"***");
}

// The password shows as "***" in the log, in the listing, in what goes
// back to the host, and in the account's information block.
TEST_F(GatePropertiesTest, PasswordNeverShowsInClear) {
  sip_server_t& server = Started();
  std::u16string listing;
  server.get_config()->list_to(listing);
  // The shared beginning "secret-10" is searched for instead of one full password, so that every
  // configured password starting this way is caught, and not just that of phone 101.
  EXPECT_EQ(hal_utf16_to_utf8(listing).find("secret-10"), std::string::npos);
  EXPECT_NE(hal_utf16_to_utf8(listing).find("/p:password = ***"), std::string::npos);
  config_writer_t writer;
  server.get_config()->write_to(writer);
  EXPECT_EQ(hal_utf16_to_utf8(writer.get_utf16le_text()).find("secret-10"), std::string::npos);
  // Made before the log is read, so that one reading covers both the passwords applied with the
  // gates and one changed at run time.
  ChangeAccount(LOCAL_GUID, PHONE_101, "password", u"changed-secret");
  const std::string log = ServiceLog();
  EXPECT_EQ(log.find("secret-10"), std::string::npos);
  EXPECT_EQ(log.find("changed-secret"), std::string::npos);
  EXPECT_NE(log.find("set property password value ***"), std::string::npos);
  EXPECT_NE(log.find("password        : ***"), std::string::npos);
}

// A value that does not fit is refused and the old one stays: an emptied
// password would take phones without a challenge.
TEST_F(GatePropertiesTest, OverLongValueKeepsTheOldOne) {
  sip_server_t& server = Started();
  // 200 characters against a limit of 127 bytes. The value is sent by two ways, first in a
  // "stream-set" update and then as a change of the published property, and on both the profile
  // must still hold "secret-101".
  const std::string long_password(200, 'x');
  Update(server, "<gate op=\"stream-set\" guid=\"" + std::string(LOCAL_GUID) + "\">" +
                     phone(PHONE_101, "101", long_password.c_str()) + "</gate>");
  sip_gate_t* local = server.find_gate(guid_of(LOCAL_GUID));
  EXPECT_STREQ(local->get_account_at(0)->get_profile().password, "secret-101");
  EXPECT_NE(ServiceLog().find("property password value over 127 bytes refused"), std::string::npos);
  ChangeAccount(LOCAL_GUID, PHONE_101, "password", hal_utf8_to_utf16(long_password).c_str());
  EXPECT_STREQ(local->get_account_at(0)->get_profile().password, "secret-101");
  EXPECT_EQ(Register("101"), 401) << "still challenged";
}

// Values used as ports, counts and periods are held to their ranges.
TEST_F(GatePropertiesTest, OutOfRangeValuesAreRefusedOrHeld) {
  sip_server_t& server = Started();
  sip_gate_t* outer = server.find_gate(guid_of(OUTER_GUID));
  sip_gate_t* direct = server.find_gate(guid_of(DIRECT_GUID));
  // 70000 cut to 16 bits would be 4464, so a port that is still 5070 shows that the value was
  // refused as a whole and not shortened.
  ChangeGate(OUTER_GUID, "sipproxyaddress", u"192.0.2.10:70000");
  EXPECT_EQ(outer->get_proxy().port, 5070) << "a port past 65535 is refused";
  ChangeGate(OUTER_GUID, "sipproxyaddress", u"192.0.2.10:0");
  EXPECT_EQ(outer->get_proxy().port, 5070) << "port 0 is refused";
  // The two aliases arrive in one list: the one with port 99999 is left out, the one with 5090 is
  // kept, so a bad entry does not take its neighbours with it.
  Update(server, "<gate op=\"gate-set\" guid=\"" + std::string(DIRECT_GUID) +
                     "\"><aliases><alias address=\"192.0.2.30:99999\"/><alias address=\"192.0.2.31:5090\"/>"
                     "</aliases></gate>");
  ASSERT_EQ(direct->get_aliases().size(), 1u);
  EXPECT_EQ(direct->get_aliases()[0].port, 5090);
  Update(server, "<gate op=\"stream-set\" guid=\"" + std::string(DIRECT_GUID) + "\"><stream guid=\"" +
                     DIRECT_STREAM + "\"><property key=\"trunkcount\" value=\"5000000\"/></stream></gate>");
  EXPECT_EQ(direct->get_account_at(0)->get_trunk_count(), 4);
  auto outer_group = GateGroup(OUTER_GUID);
  config_parameter_t* keep_alive =
      outer_group->get((u"sip/g:" + hal_utf8_to_utf16(OUTER_GUID) + u"/p:keep-alive").c_str());
  // Both members are set first and then the parent property is reported, once for the two. The
  // period of 5 is not refused but raised to the minimum of 10, while the type 2 is taken as it
  // is, and the gate's account gets the same 10 in its profile.
  keep_alive->get_group()->get(u"/p:keep-alive-type")->set_int(2);
  keep_alive->get_group()->get(u"/p:keep-alive-value")->set_int(5);
  server.hw_config_property_changed_event(keep_alive);
  EXPECT_EQ(outer->get_keep_alive_type(), 2);
  EXPECT_EQ(outer->get_keep_alive_period(), 10);
  EXPECT_EQ(outer->get_account_at(0)->get_profile().keep_alive_interval, 10u);
}

// The rows run in order on one service, so each starts from what the rows before it left. The
// pointers are fetched once: a change has to reach the existing gate or account and not a
// replacement.
TEST_F(GatePropertiesTest, ChangesTakeEffect) {
  sip_server_t& server = Started();
  sip_gate_t* outer = server.find_gate(guid_of(OUTER_GUID));
  sip_gate_t* local = server.find_gate(guid_of(LOCAL_GUID));
  sip_account_t* stream = server.find_gate(guid_of(DIRECT_GUID))->get_account_at(0);
  struct row_t {
    const char* what;
    std::function<void()> change;
    std::function<bool()> effect;
  };
  // An answer of 200 gives 503 without a reason, not the 403 set one row earlier, so a bad code
  // brings back the default and not the previous answer. The fax timeout is entered in seconds,
  // kept in milliseconds and held between 10 and 120 s: 5 becomes 10000 and 200 becomes 120000.
  // For G.711, 320 bytes at 8 bytes a millisecond are 40 ms.
  const row_t rows[] = {
      {"search-in-to", [&] { ChangeGate(OUTER_GUID, "search-in-to", u"1"); }, [&] { return !outer->get_to_first(); }},
      {"disabled-answer", [&] { ChangeGate(OUTER_GUID, "disabled-answer", u"403 Forbidden"); },
       [&] { return outer->get_disabled_answer().code == 403 && outer->get_disabled_answer().reason == "Forbidden"; }},
      {"disabled-answer 200", [&] { ChangeGate(OUTER_GUID, "disabled-answer", u"200"); },
       [&] { return outer->get_disabled_answer().code == 503 && outer->get_disabled_answer().reason.empty(); }},
      {"expire", [&] { ChangeGate(OUTER_GUID, "expire", u"0"); }, [&] { return outer->get_expire() == 3600; }},
      {"def-caller-id", [&] { ChangeGate(OUTER_GUID, "def-caller-id", u"2"); },
       [&] { return outer->get_callerid_source() == 2; }},
      {"search-in-from", [&] { ChangeGate(LOCAL_GUID, "search-in-from", u"0"); },
       [&] { return !local->get_search_in_from(); }},
      {"fax timeout low", [&] { ChangeAccount(DIRECT_GUID, DIRECT_STREAM, "fax-outgoing-timeout", u"5"); },
       [&] { return stream->get_fax_timeout_ms() == 10000; }},
      {"fax timeout high", [&] { ChangeAccount(DIRECT_GUID, DIRECT_STREAM, "fax-outgoing-timeout", u"200"); },
       [&] { return stream->get_fax_timeout_ms() == 120000; }},
      {"g711 40 ms", [&] { ChangeAccount(DIRECT_GUID, DIRECT_STREAM, "g711-size", u"0"); },
       [&] { return stream->get_g711_size() == 320; }},
      {"dtmf", [&] { ChangeAccount(DIRECT_GUID, DIRECT_STREAM, "dtmftype", u"2"); },
       [&] { return stream->get_dtmf_type() == 2; }},
      {"default caller id", [&] { ChangeAccount(DIRECT_GUID, DIRECT_STREAM, "defaultcallerid", u"777"); },
       [&] { return stream->get_default_caller_id() == "777"; }},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    EXPECT_TRUE(row.effect());
  }
}

// "use-nat" hands the service's binding of the gate's interface to its
// accounts, whose profiles then show the public address; it follows the
// interface and goes when NAT is turned off. The refresh after each change
// must not take back what was handed over.
TEST_F(GatePropertiesTest, UseNatHandsTheBindingOfTheGatesInterfaceToItsAccounts) {
  sip_server_t& server = Started();
  sip_account_t* line = server.find_gate(guid_of(OUTER_GUID))->get_account_at(0);
  ASSERT_NE(line, nullptr);
  // The binding is filed under the interface's address before the gate is on that interface and
  // before NAT is on; the steps below then show that both are needed before an account sees it.
  server.update_nat_binding(net_parse("10.0.0.5"), u"address:203.0.113.9 port:5090 domain:nat.example");
  auto shown = [&] {
    const sip_profile_t profile = line->get_profile();
    if (profile.has_public_address == 0) return std::string("none");
    return net_t::address_string(in_addr{profile.public_address}) + ":" + std::to_string(profile.public_port) + " " +
           (profile.public_host != nullptr ? profile.public_host : "");
  };
  ChangeGate(OUTER_GUID, "interface-address", u"10.0.0.5");
  EXPECT_EQ(shown(), "none") << "NAT is off";
  EXPECT_FALSE(line->is_over_nat());
  ChangeGate(OUTER_GUID, "use-nat", u"1");
  EXPECT_TRUE(line->is_over_nat());
  EXPECT_EQ(shown(), "203.0.113.9:5090 nat.example");
  line->update_profile();
  EXPECT_EQ(shown(), "203.0.113.9:5090 nat.example") << "a refresh keeps it";
  // The new text names neither a port nor a domain, and the old 5090 and nat.example must not
  // linger: an update replaces the whole binding and does not merge into it. The test refreshes
  // the profile itself before it looks.
  server.update_nat_binding(net_parse("10.0.0.5"), u"address:203.0.113.7");
  line->update_profile();
  EXPECT_EQ(shown(), "203.0.113.7:0 ") << "a refresh follows the binding";
  ChangeGate(OUTER_GUID, "interface-address", u"10.0.0.6");
  EXPECT_EQ(shown(), "none") << "no binding on the new interface";
  // The binding stayed with the service while the gate was on the other interface, so moving back
  // is enough to get it again without another update.
  ChangeGate(OUTER_GUID, "interface-address", u"10.0.0.5");
  EXPECT_EQ(shown(), "203.0.113.7:0 ");
  ChangeGate(OUTER_GUID, "use-nat", u"0");
  EXPECT_EQ(shown(), "none");
}

// The interface of a gate whose proxy is a dotted address is the one the
// route to it leaves by, as for a proxy named by its host name.
TEST(GateProxyTest, DottedProxyFindsTheInterfaceThatReachesIt) {
  sip_gate_t gate(GUID{1, 0, 0, {}}, u"outer", OUTER_POINT, 0);
  EXPECT_TRUE(gate.set_proxy_address("127.0.0.1:5070"));
  EXPECT_EQ(gate.get_proxy().port, 5070);
  EXPECT_EQ(net_t::address_string(gate.get_proxy().address), "127.0.0.1");
  EXPECT_EQ(net_t::address_string(gate.get_interface()), "127.0.0.1");
  sip_gate_t unrouted(GUID{2, 0, 0, {}}, u"outer", OUTER_POINT, 0);
  EXPECT_TRUE(unrouted.set_proxy_address("0.0.0.0"));
  EXPECT_EQ(unrouted.get_interface().s_addr, 0u) << "no proxy, no interface";
}

// A changed user name moves the phone's registrar account; disabling it
// refuses the phone, enabling it serves it again.
TEST_F(GatePropertiesTest, UserNameAndEnabledMoveTheRegistrarAccount) {
  Started();
  // The two codes tell the states apart: 401 means that the registrar knows the name and asks for
  // a password, 404 that it does not serve the name.
  ASSERT_EQ(Register("101"), 401);
  ChangeAccount(LOCAL_GUID, PHONE_101, "username", u"111");
  EXPECT_EQ(Register("111"), 401);
  EXPECT_EQ(Register("101", 300), 404) << "the old name is gone from the registrar";
  ChangeAccount(LOCAL_GUID, PHONE_101, "enabled", u"0");
  EXPECT_EQ(Register("111"), 404) << "a disabled phone is refused";
  // The phone comes back under "111", so disabling and enabling keep the changed name and do not
  // bring back "101".
  ChangeAccount(LOCAL_GUID, PHONE_101, "enabled", u"1");
  EXPECT_EQ(Register("111"), 401);
}

TEST(GateTest, ConstructionExpireAnswersAndAddresses) {
  sip_gate_t local(nullptr, DEFAULT_GATE_GUID, nullptr);
  EXPECT_TRUE(local.is_local_gate());
  EXPECT_EQ(local.get_expire(), 120);
  EXPECT_FALSE(local.get_domain().empty());
  sip_gate_t other(nullptr, GUID{7, 0, 0, {}}, nullptr);
  EXPECT_FALSE(other.is_local_gate());
  EXPECT_EQ(other.get_expire(), 0);
  EXPECT_TRUE(other.get_domain().empty());

  EXPECT_TRUE(other.set_proxy_address("192.0.2.10:5070"));
  other.add_alias("192.0.2.20");
  // A proxy set with a port matches on that port only, while an alias without one matches whatever
  // port the sender uses, here 9.
  EXPECT_TRUE(other.is_gate_address(net_parse("192.0.2.10"), 5070));
  EXPECT_FALSE(other.is_gate_address(net_parse("192.0.2.10"), 5060));
  EXPECT_TRUE(other.is_gate_address(net_parse("192.0.2.20"), 9));
  // The result tells whether anything changed, not whether the text was valid: dropping the port
  // counts as a change, and the same address given again returns false.
  EXPECT_TRUE(other.set_proxy_address("192.0.2.10")) << "the same host without a port clears the port";
  EXPECT_EQ(other.get_proxy().port, 0);
  EXPECT_FALSE(other.set_proxy_address("192.0.2.10"));

  // 486 is the fallback passed in, and it comes back without a reason for 200, 700 and empty text,
  // even where the text had a reason. CR and LF each become a space, hence the two spaces in "Not
  // Found"; left in, they would end the status line early.
  struct {
    const char16_t* text;
    uint16_t code;
    const char* reason;
  } const answers[] = {{u"603 Decline", 603, "Decline"}, {u"480", 480, ""}, {u"200 OK", 486, ""}, {u"", 486, ""},
                       {u"700 Far", 486, ""}, {u"404 Not\r\nFound", 404, "Not  Found"}};
  for (const auto& row : answers) {
    sip_answer_t answer;
    parse_sip_answer(answer, row.text, 486);
    EXPECT_EQ(answer.code, row.code) << hal_utf16_to_utf8(row.text);
    EXPECT_EQ(answer.reason, row.reason) << hal_utf16_to_utf8(row.text);
  }

  // The rule for the expiry depends on the gate's kind, so the kind is set first. With regtype 2,
  // 0 becomes 3600 and 30 is raised to 60; with regtype 1, 0 stays 0.
  EXPECT_TRUE(other.set_property(u"regtype", u"2"));
  other.set_expire(0);
  EXPECT_EQ(other.get_expire(), 3600);
  other.set_expire(30);
  EXPECT_EQ(other.get_expire(), 60);
  EXPECT_TRUE(other.set_property(u"regtype", u"1"));
  other.set_expire(0);
  EXPECT_EQ(other.get_expire(), 0) << "an inner gate keeps 0";
  EXPECT_FALSE(other.set_property(u"regtype", u"1"));
}

}  // namespace
