/*
 * Reads a configuration document into a tree of nodes and writes trees back out as text. The
 * check, the update and the account list all go through parse, so they share its bounds and its
 * idea of a valid document. The update pairs gates and streams by guid and compares their
 * rewritten text. The full read walks the text with a reader of its own and checks nothing, so the
 * check must come before it. No state is kept between calls.
 */
#include "host_config_document.h"

#include <cstring>
#include <memory>
#include <vector>

#include "comm_base_service.h"
#include "hal_digest.h"
#include "hal_text.h"
#include "hal_xml.h"

namespace {

// One element with its attributes and children, as read.
struct node_t {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Held by pointer so that a node keeps its address when it is moved into its parent or becomes
  // the root; the raw pointers in parse rely on that.
  std::vector<std::unique_ptr<node_t>> children;

  // The returned pointer belongs to the node and lives no longer than it. Null means the attribute
  // is absent, an empty string that it is present but empty.
  const char* attribute(const char* key) const {
    for (const auto& [name, value] : attributes)
      if (name == key) return value.c_str();
    return nullptr;
  }
};

const char* const KNOWN_ELEMENTS[] = {"ipconfig", "gate",  "property", "aliases", "alias",
                                      "stream",   "numbers", "number", "codecs",  "codec"};

bool known(const std::string& name) {
  for (const char* element : KNOWN_ELEMENTS)
    if (name == element) return true;
  return false;
}

// Attribute names an element may hold: libxml2 gives the attributes only by
// name, so each element's are listed.
const char* const KNOWN_ATTRIBUTES[] = {"type", "guid", "trunks", "key", "value", "address", "text", "id", "q", "op"};

// Reads the whole document into a tree; false with why on any fault.
std::unique_ptr<node_t> parse(const std::string& text, std::string& why) {
  if (text.size() > HOST_CONFIG_MAX_BYTES) {
    why = "the document is over " + std::to_string(HOST_CONFIG_MAX_BYTES) + " bytes";
    return nullptr;
  }
  xml_reader_t reader(text);
  std::unique_ptr<node_t> root;
  // The path from the root to the element being read; it owns nothing. Its size is the depth: with
  // a limit of 8, an element under seven open parents is still taken, and one under eight is
  // refused.
  std::vector<node_t*> open;
  while (reader.read()) {
    if (reader.is_start_element()) {
      const std::string name = reader.get_name_utf8();
      if (!known(name)) {
        why = "unknown element <" + name + ">";
        return nullptr;
      }
      if (static_cast<int>(open.size()) >= HOST_CONFIG_MAX_DEPTH) {
        why = "elements nested too deep";
        return nullptr;
      }
      auto node = std::make_unique<node_t>();
      node->name = name;
      // An attribute outside the list is dropped without an error. The rest are stored in the
      // order of the list, not of the document, so a changed attribute order is no difference to
      // host_config_update_document.
      for (const char* attribute : KNOWN_ATTRIBUTES) {
        const char* value = reader.get_attribute_utf8(attribute);
        if (value == nullptr) continue;
        if (std::strlen(value) > HOST_CONFIG_MAX_VALUE) {
          why = "attribute \"" + std::string(attribute) + "\" of <" + name + "> is over " +
                std::to_string(HOST_CONFIG_MAX_VALUE) + " bytes";
          return nullptr;
        }
        node->attributes.emplace_back(attribute, value);
      }
      node_t* raw = node.get();
      if (open.empty()) {
        if (root) {
          why = "more than one root element";
          return nullptr;
        }
        if (name != "ipconfig") {
          why = "the root element is <" + name + ">, not <ipconfig>";
          return nullptr;
        }
        root = std::move(node);
      } else {
        open.back()->children.push_back(std::move(node));
      }
      open.push_back(raw);
    } else if (reader.is_end_element()) {
      if (!open.empty()) open.pop_back();
    }
  }
  // Asked before the two checks below: a malformed text also ends the loop early, and the reader's
  // own error says more than a missing root or an unclosed element.
  if (reader.has_error()) {
    why = reader.get_error();
    return nullptr;
  }
  if (!root) {
    why = "no <ipconfig> element";
    return nullptr;
  }
  if (!open.empty()) {
    why = "the document ends inside <" + open.back()->name + ">";
    return nullptr;
  }
  return root;
}

// Both with_streams and op act on the outermost node only, since the recursion passes neither on.
void write(xml_writer_t& writer, const node_t& node, bool with_streams = true, const char* op = nullptr) {
  writer.node(node.name.c_str());
  if (op != nullptr) writer.attr("op", op);
  for (const auto& [name, value] : node.attributes) writer.attr(name.c_str(), value.c_str());
  for (const auto& child : node.children)
    if (with_streams || child->name != "stream") write(writer, *child);
  writer.end();
}

// Nodes with the same attributes and the same children in the same order give the same text, so
// comparing strings compares trees. Reordered children count as a difference.
std::string text_of(const node_t& node, bool with_streams = true) {
  xml_writer_t writer;
  write(writer, node, with_streams);
  return hal_utf16_to_utf8(writer.get_utf16le_text());
}

// Finds the first child of that name with exactly this guid text; letter case counts. A child
// without a guid is never found, not even for an empty guid.
const node_t* find_child(const node_t& parent, const char* name, const std::string& guid) {
  for (const auto& child : parent.children) {
    if (child->name != name) continue;
    const char* value = child->attribute("guid");
    if (value != nullptr && guid == value) return child.get();
  }
  return nullptr;
}

std::string guid_of(const node_t& node) {
  const char* value = node.attribute("guid");
  return value != nullptr ? value : "";
}

}  // namespace

bool host_check_config_document(const std::string& text, std::string& why) { return parse(text, why) != nullptr; }

// The reader is handed over standing on a gate's start element. A read error would only end the
// loop and the apply would still run, which is why the text must have passed the check.
void host_config_full_read(comm_base_service_t& service, const std::string& text) {
  xml_reader_t reader(text);
  service.ip_config_prepare_read();
  while (reader.read())
    if (reader.is_start_element("gate")) service.ip_config_read(reader);
  service.ip_config_async_apply_read();
}

// Example: a loaded gate holds streams A and B, and the edited one holds a changed B and a new C.
// The result is stream-del with A, stream-add with C and stream-set with B, so operations is 3;
// there is no gate-set as long as the gate's own attributes and other children are equal. If
// either text does not parse, the result is an empty ipconfig element and operations stays 0.
std::string host_config_update_document(const std::string& loaded, const std::string& edited, int& operations) {
  operations = 0;
  std::string why;
  std::unique_ptr<node_t> before = parse(loaded, why);
  std::unique_ptr<node_t> after = parse(edited, why);
  xml_writer_t writer;
  writer.node("ipconfig");
  if (before && after) {
    auto gate_op = [&](const node_t& gate, const char* op, bool with_streams) {
      write(writer, gate, with_streams, op);
      ++operations;
    };
    // One operation naming the gate, holding only the given streams.
    auto stream_op = [&](const node_t& gate, const char* op, const std::vector<const node_t*>& streams) {
      // All streams of one kind of change in a gate share a single operation, so operations counts
      // groups and not streams.
      if (streams.empty()) return;
      writer.node("gate");
      writer.attr("op", op);
      writer.attr("guid", guid_of(gate).c_str());
      for (const node_t* stream : streams) write(writer, *stream);
      writer.end();
      ++operations;
    };
    for (const auto& gate : before->children) {
      if (gate->name != "gate") continue;
      if (find_child(*after, "gate", guid_of(*gate)) == nullptr) gate_op(*gate, "gate-del", false);
    }
    for (const auto& gate : after->children) {
      if (gate->name != "gate") continue;
      const node_t* old = find_child(*before, "gate", guid_of(*gate));
      if (old == nullptr) {
        gate_op(*gate, "gate-add", true);
        continue;
      }
      // Streams are left out of both texts, so an edit inside a stream causes no gate-set; stream
      // differences go out as operations of their own below.
      if (text_of(*old, false) != text_of(*gate, false)) gate_op(*gate, "gate-set", false);
      std::vector<const node_t*> added;
      std::vector<const node_t*> deleted;
      std::vector<const node_t*> changed;
      for (const auto& stream : old->children)
        if (stream->name == "stream" && find_child(*gate, "stream", guid_of(*stream)) == nullptr)
          deleted.push_back(stream.get());
      for (const auto& stream : gate->children) {
        if (stream->name != "stream") continue;
        const node_t* previous = find_child(*old, "stream", guid_of(*stream));
        if (previous == nullptr) added.push_back(stream.get());
        else if (text_of(*previous) != text_of(*stream)) changed.push_back(stream.get());
      }
      stream_op(*gate, "stream-del", deleted);
      stream_op(*gate, "stream-add", added);
      stream_op(*gate, "stream-set", changed);
    }
  }
  writer.end();
  return hal_utf16_to_utf8(writer.get_utf16le_text());
}

std::map<std::string, std::string> host_config_local_accounts(const std::string& text) {
  std::map<std::string, std::string> accounts;
  std::string why;
  const std::unique_ptr<node_t> root = parse(text, why);
  if (!root) return accounts;
  auto property = [](const node_t& node, const char* key) -> const char* {
    for (const auto& child : node.children) {
      if (child->name != "property") continue;
      const char* name = child->attribute("key");
      if (name != nullptr && std::strcmp(name, key) == 0) return child->attribute("value");
    }
    return nullptr;
  };
  for (const auto& gate : root->children) {
    const char* type = gate->name == "gate" ? property(*gate, "regtype") : nullptr;
    // The gate's regtype decides for all its streams; a regtype on a stream itself is not looked
    // at.
    if (type == nullptr || std::strcmp(type, "1") != 0) continue;
    for (const auto& stream : gate->children) {
      if (stream->name != "stream") continue;
      const char* user = property(*stream, "username");
      const char* guid = stream->attribute("guid");
      // emplace keeps the first entry, so when two streams have the same username the earlier one
      // in the document gets the number.
      if (user != nullptr && *user != 0 && guid != nullptr) accounts.emplace(user, guid);
    }
  }
  return accounts;
}

std::string host_default_config_document(const std::string& password_101, const std::string& password_102) {
  xml_writer_t writer;
  auto property = [&](const char* key, const std::string& value) {
    writer.node("property");
    writer.attr("key", key);
    writer.attr("value", value.c_str());
    writer.end();
  };
  auto phone = [&](const char* guid, const char* user, const std::string& password) {
    writer.node("stream");
    writer.attr("type", "sip");
    writer.attr("guid", guid);
    property("name", std::string("phone ") + user);
    property("regtype", "1");
    property("enabled", "1");
    property("username", user);
    property("password", password);
    property("trunkcount", "2");
    // The codecs of the media layer, mu-law first.
    writer.node("codecs");
    for (const char* id : {"0", "8"}) {
      writer.node("codec");
      writer.attr("id", id);
      writer.attr("q", id[0] == '0' ? "1" : "2");
      writer.end();
    }
    writer.end();
    writer.end();
  };
  writer.node("ipconfig");
  writer.node("gate");
  writer.attr("type", "sip");
  // The host's local gate.
  writer.attr("guid", "5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e01");
  property("name", "local");
  property("regtype", "1");
  phone("a0000000-0000-4000-8000-000000000101", "101", password_101);
  phone("a0000000-0000-4000-8000-000000000102", "102", password_102);
  // Closes the gate and the ipconfig element, which are still open here; phone closes its own
  // stream.
  writer.end_all();
  return hal_utf16_to_utf8(writer.get_utf16le_text());
}

// The alphabet leaves out l, I, O, 0 and 1, which are easily misread. Each random byte picks one
// character: 200 % 57 is 29, which gives E. The 1 taken from sizeof keeps the closing zero of the
// array from being picked.
std::string host_new_password() {
  static const char ALPHABET[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[16];
  if (!crypto_get_random(bytes, sizeof(bytes))) return {};
  std::string out;
  // 57 letters: the small bias of the modulo is of no weight here.
  for (unsigned char byte : bytes) out += ALPHABET[byte % (sizeof(ALPHABET) - 1)];
  return out;
}
