// The host program's settings file: one "KEY = value" a line; empty lines
// and lines starting with '#' are skipped. Keys are the profile values the
// services read plus the program's own (address, port, folders, trace
// word); anything else is an error that names the file and the line.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct host_settings_t {
  // The listening address and port handed to the service as its interface.
  std::string sip_address = "127.0.0.1";
  uint16_t sip_port = 5060;
  std::string log_folder;   // empty: the default under the state folder
  std::string data_folder;  // empty: the default under the state folder
  uint32_t trace_flags = 0x1;
  // The configuration document; empty: the built-in default.
  std::string config_file;
  // Passwords of the default configuration's phones 101 and 102; empty:
  // generated at first start and kept in the data folder.
  std::string password_101;
  std::string password_102;
  // Whether the program takes the calls offered on its streams
  // (INCOMING_CALLS = take | refuse); a taken call gets a trunk the service
  // chooses.
  bool take_calls = true;
  // Numbers whose calls the program answers itself (SERVED_CALLS = echo,
  // tone; none by default): echo loops the caller's audio back, tone plays
  // a dial tone.
  std::set<std::string> served_calls;
  // Seconds after which the program ends a served call it connected
  // (SERVED_CALL_SECONDS; 0, the default: the caller ends it).
  uint32_t served_call_seconds = 0;
  // Whether a local phone's call to another local account's number is
  // placed by the program on that account's trunk and joined to it
  // (CALL_ROUTING = local, the default, | off).
  bool route_calls = true;
  // The stream GUID of the outer account that takes a local phone's call to
  // a dialled number no local account has (OUTER_ROUTE; empty, the
  // default: such calls are not placed).
  std::string outer_route;
  // Profile values as the file gives them, by key.
  std::map<std::string, std::string> profile;
};

// The profile keys the services read.
bool host_is_profile_key(const std::string& key);

// Reads the file into settings (values not in the file keep theirs). False
// with error set to "<path>:<line>: <what is wrong>" (or "<path>: <why>"
// when it cannot be read).
bool host_read_settings(const std::string& path, host_settings_t& settings, std::string& error);

// The folder the defaults live under: $XDG_STATE_HOME/sip_host, else
// $HOME/.local/state/sip_host, else ./sip_host-state.
std::string host_default_state_folder();
