// The host program's configuration document: an "ipconfig" element holding
// "gate" elements, each with "property", "aliases" and "stream" children.
//
// The program checks a document whole before the service sees any of it
// (a document that fails the check changes nothing), hands it over through
// the full read, and on a later edit compares it with the one it loaded and
// sends the service only the differences as update operations (gate-add,
// gate-del, gate-set, stream-add, stream-del, stream-set).
#pragma once

#include <cstddef>
#include <map>
#include <string>

class comm_base_service_t;

// Bounds of a document the program takes.
inline constexpr size_t HOST_CONFIG_MAX_BYTES = 1024 * 1024;
inline constexpr size_t HOST_CONFIG_MAX_VALUE = 1024;
inline constexpr int HOST_CONFIG_MAX_DEPTH = 8;

// Whether text is a configuration document: well-formed, no document type,
// within the bounds, its root "ipconfig", and only the elements the service
// reads. False with why set.
bool host_check_config_document(const std::string& text, std::string& why);

// The full read: prepare, one read per "gate" element, apply. The document
// must have passed the check.
void host_config_full_read(comm_base_service_t& service, const std::string& text);

// The update document that turns the loaded document into the edited one
// ("<ipconfig>" with one "gate" element per operation; no operation when
// nothing changed), and the number of operations in it. Both documents
// must have passed the check.
std::string host_config_update_document(const std::string& loaded, const std::string& edited, int& operations);

// The local accounts of a document (the streams of its gates whose phones
// register here, "regtype" 1): each one's "username" and the stream's GUID
// text, by number. A document that does not parse has none.
std::map<std::string, std::string> host_config_local_accounts(const std::string& text);

// The built-in default: the local gate with phones 101 and 102.
std::string host_default_config_document(const std::string& password_101, const std::string& password_102);

// A new password of 16 letters and digits; empty when no random bytes could
// be had.
std::string host_new_password();
