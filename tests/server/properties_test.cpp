// The service's configuration properties, its local domains and its NAT
// bindings, as the host changes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gates/sip_gate.h"
#include "hal_net.h"
#include "server_fixture.h"
#include "sip_packet.h"

namespace {

class PropertiesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    const in_addr table[] = {net_parse("127.0.0.1"), net_parse("10.0.0.5"), net_parse("10.0.0.6")};
    net_t::set_interface_table_for_test(table, 3);
  }
  void TearDown() override {
    ServerTest::TearDown();
    net_t::clear_interface_table_for_test();
  }

  // The host changes a property of the service's group and says so.
  void Change(const char16_t* key, const char16_t* value) {
    config_parameter_t* parameter = server_->get_config()->set_property(key, u"", value, nullptr);
    ASSERT_NE(parameter, nullptr);
    server_->hw_config_property_changed_event(parameter);
  }

  std::u16string Property(const char16_t* key) {
    config_parameter_t* parameter = server_->get_config()->get(key);
    return parameter != nullptr ? parameter->get_value() : u"(none)";
  }

  std::vector<std::string> Domains() {
    array_t<const char*> list;
    server_->get_local_domains(list);
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.count; ++i) out.push_back(list.data[i]);
    return out;
  }

  // Whether the stack's REGISTER filter lets a REGISTER for 101 at host through.
  bool FilterAccepts(const std::string& host) {
    const std::string text = "REGISTER sip:" + host + " SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-f\r\n"
                             "From: <sip:101@" + host + ">;tag=f\r\n"
                             "To: <sip:101@" + host + ">\r\n"
                             "Call-ID: filter@test\r\n"
                             "CSeq: 1 REGISTER\r\n"
                             "Content-Length: 0\r\n\r\n";
    sip_packet_t packet(true);
    EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
    const SIPMessage message(packet);
    sip_event_rx_error_t::rx_error_t reason = sip_event_rx_error_t::RX_ERROR_NONE;
    return !server_->GetStack().filter_account(message, reason);
  }
};

TEST_F(PropertiesTest, WrittenAtInitialisation) {
  sip_server_t& server = Initialised();
  EXPECT_EQ(Property(u"sip/p:interface"), u"sip:*:5060");
  EXPECT_EQ(Property(u"sip/p:domain-list"), u"");
  EXPECT_EQ(Property(u"sip/p:if10.0.0.5"), u"");
  EXPECT_EQ(Property(u"sip/p:if10.0.0.6"), u"");
  EXPECT_EQ(Property(u"sip/p:if127.0.0.1"), u"(none)") << "loopback never gets a binding property";
  const config_parameter_t* binding = server.get_config()->get(u"sip/p:if10.0.0.5");
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(std::u16string(binding->get_title()),
            u"Привязка NAT адреса и порта к интерфейсу 10.0.0.5 : address:nat_addr port:nat_port "
            u"[domain:nat_dns_name]");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_TRUE(server.check_domain(host)) << "the machine's own name";
  server_->GetStack().add_filter_user("101");
  EXPECT_TRUE(FilterAccepts("10.0.0.6")) << "every interface address";
  EXPECT_FALSE(FilterAccepts("elsewhere.example"));
}

TEST_F(PropertiesTest, NatBindingAddedChangedAndRemoved) {
  sip_server_t& server = Initialised();
  server.GetStack().add_filter_user("101");
  const in_addr iface = net_parse("10.0.0.5");
  EXPECT_FALSE(FilterAccepts("203.0.113.9"));

  Change(u"sip/p:if10.0.0.5", u"address:203.0.113.9 port:5090 domain:sip.example.org");
  sip_nat_info_t binding{};
  ASSERT_TRUE(server.get_nat_binding(iface, &binding));
  EXPECT_EQ(net_t::address_string(binding.public_address), "203.0.113.9");
  EXPECT_EQ(binding.public_port, 5090);
  EXPECT_STREQ(binding.domain, "sip.example.org");
  EXPECT_TRUE(FilterAccepts("203.0.113.9"));
  EXPECT_TRUE(FilterAccepts("sip.example.org"));
  EXPECT_TRUE(server.is_public_address("SIP.example.org", iface));
  server.write_config_properties();
  EXPECT_EQ(Property(u"sip/p:if10.0.0.5"), u"address:203.0.113.9 port:5090 domain:sip.example.org");

  Change(u"sip/p:if10.0.0.5", u"address:198.51.100.1 port:70000");
  ASSERT_TRUE(server.get_nat_binding(iface, &binding));
  EXPECT_EQ(net_t::address_string(binding.public_address), "198.51.100.1");
  EXPECT_EQ(binding.public_port, 70000 & 0xFFFF) << "the port is cut to 16 bits";
  EXPECT_STREQ(binding.domain, "");
  EXPECT_EQ(server.get_nat_binding_count(), 1);

  // A name too long for the record is stored empty.
  const std::u16string long_name = u"address:198.51.100.1 domain:" + std::u16string(261, u'n');
  Change(u"sip/p:if10.0.0.5", long_name.c_str());
  ASSERT_TRUE(server.get_nat_binding(iface, &binding));
  EXPECT_STREQ(binding.domain, "");

  for (const char16_t* removal : {u"", u"port:5090 domain:x"}) {
    Change(u"sip/p:if10.0.0.5", u"address:203.0.113.9");
    ASSERT_TRUE(server.get_nat_binding(iface, &binding));
    Change(u"sip/p:if10.0.0.5", removal);
    EXPECT_FALSE(server.get_nat_binding(iface, &binding)) << "no address: no binding";
    EXPECT_EQ(server.get_nat_binding_count(), 0);
  }
  server.write_config_properties();
  EXPECT_EQ(Property(u"sip/p:if10.0.0.5"), u"");
  // Neither 0.0.0.0 nor 255.255.255.255 gets a binding.
  server.update_nat_binding(in_addr{}, u"address:203.0.113.9");
  server.update_nat_binding(net_parse("255.255.255.255"), u"address:203.0.113.9");
  EXPECT_EQ(server.get_nat_binding_count(), 0);
}

TEST_F(PropertiesTest, DomainListReplacesTheConfiguredDomains) {
  sip_server_t& server = Initialised();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  Change(u"sip/p:domain-list", u"  one.example ;two.example,,three.example  ");
  EXPECT_EQ(Domains(), (std::vector<std::string>{"one.example", "two.example", "three.example"}));
  server.write_config_properties();
  EXPECT_EQ(Property(u"sip/p:domain-list"), u" one.example,  two.example,  three.example");
  server.GetStack().add_filter_user("101");
  EXPECT_TRUE(FilterAccepts("two.example"));

  Change(u"sip/p:domain-list", u"two.example");
  EXPECT_EQ(Domains(), (std::vector<std::string>{"two.example"}));
  EXPECT_FALSE(server.check_domain("one.example"));
  EXPECT_TRUE(server.check_domain("TWO.example"));
  EXPECT_TRUE(server.check_domain(host)) << "the own-host entry stays";
  EXPECT_TRUE(FilterAccepts("one.example")) << "the filter has no removal";

  // The host name in other letters and a repeat are not added again.
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::u16string list = hal_utf8_to_utf16(upper + ", two.example, Two.Example");
  Change(u"sip/p:domain-list", list.c_str());
  EXPECT_EQ(Domains(), (std::vector<std::string>{"two.example"}));

  Change(u"sip/p:interface", u"sip:10.0.0.5:7000");
  EXPECT_EQ(server.get_sip_port(), port_) << "the interface property is only shown";
}

// A gate keeps the handle of its own group: writing the service's
// properties takes the group out of the tree but never frees it under the
// gate, and the gate writes it back by name.
TEST_F(PropertiesTest, GateGroupsOutliveTheRewrite) {
  sip_server_t& server = Initialised();
  std::shared_ptr<config_group_t> gate_group =
      server.get_config()->set_group(u"sip/g:00000001-0000-0000-0000-000000000000", u"gate");
  std::shared_ptr<config_group_t> account_group = gate_group->set_group(
      u"sip/g:00000001-0000-0000-0000-000000000000/s:00000064-0000-0000-0000-000000000000", u"account");
  ASSERT_NE(gate_group->set_property(u"sip/g:00000001-0000-0000-0000-000000000000/p:name", u"", u"gate one",
                                     nullptr),
            nullptr);
  server.write_config_properties();
  EXPECT_FALSE(gate_group->is_attached());
  EXPECT_EQ(server.get_config()->find_group(u"sip/g:00000001-0000-0000-0000-000000000000"), nullptr);
  // Still whole: its properties and sub-groups are there to be used.
  ASSERT_NE(gate_group->get(u"sip/g:00000001-0000-0000-0000-000000000000/p:name"), nullptr);
  EXPECT_EQ(std::u16string(gate_group->get(u"sip/g:00000001-0000-0000-0000-000000000000/p:name")->get_value()),
            u"gate one");
  EXPECT_NE(account_group->set_property(u"p:user", u"", u"101", nullptr), nullptr);
  auto again = server.get_config()->set_group(u"sip/g:00000001-0000-0000-0000-000000000000", u"gate");
  EXPECT_TRUE(again->is_attached());
  EXPECT_EQ(server.get_config()->find_group(u"sip/g:00000001-0000-0000-0000-000000000000"), again);
}

class property_gate_t : public sip_gate_t {
 public:
  explicit property_gate_t(const GUID& guid) : sip_gate_t(guid, u"props", INNER_POINT, 0) {}
  void hw_config_property_changed2(config_parameter_t* parameter) override { keys.push_back(parameter->get_key()); }
  std::vector<std::u16string> keys;
};

TEST_F(PropertiesTest, GatePropertiesGoToTheirGate) {
  server_ = std::make_unique<sip_server_t>();
  GUID guid{};
  ASSERT_TRUE(hal_string_to_guid("6f1c2b3a-0d4e-4f50-8a61-7b8c9d0e1f20", &guid));
  auto* gate = new property_gate_t(guid);
  server_->adopt_gate(gate);
  config_parameter_t* parameter = server_->get_config()->set_property(
      u"sip/g:6f1c2b3a-0d4e-4f50-8a61-7b8c9d0e1f20/p:SIP.Gate.Name", u"", u"x", nullptr);
  server_->hw_config_property_changed_event(parameter);
  EXPECT_TRUE(gate->keys.empty()) << "nothing before the service is initialised";
  port_ = free_port();
  ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
  parameter = server_->get_config()->set_property(
      u"sip/g:6f1c2b3a-0d4e-4f50-8a61-7b8c9d0e1f20/s:00000064-0000-0000-0000-000000000000/p:user", u"", u"101",
      nullptr);
  server_->hw_config_property_changed_event(parameter);
  parameter = server_->get_config()->set_property(u"sip/g:00000000-0000-0000-0000-00000000dead/p:x", u"", u"1",
                                                  nullptr);
  server_->hw_config_property_changed_event(parameter);
  parameter = server_->get_config()->set_property(u"sip/g:not-a-guid/p:x", u"", u"1", nullptr);
  server_->hw_config_property_changed_event(parameter);
  server_->hw_config_property_changed_event(nullptr);
  ASSERT_EQ(gate->keys.size(), 1u);
  EXPECT_EQ(gate->keys[0], u"sip/g:6f1c2b3a-0d4e-4f50-8a61-7b8c9d0e1f20/s:00000064-0000-0000-0000-000000000000/p:user");
}

}  // namespace
