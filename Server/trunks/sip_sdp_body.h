// The session description carried by a received message: the whole body of
// an "application/sdp" message, or the application/sdp part of a
// "multipart/mixed" one (RFC 2046). Every other body gives the empty text.
//
// The media type is compared without its parameters; the boundary parameter
// may be quoted. Each part's headers run to the empty line that ends them,
// and the part's content is what follows. Every scan is bounded by the body,
// and a boundary longer than RFC 2046's 70 characters is not looked for, so
// the cost stays linear in the body.
#pragma once

#include <string>
#include <string_view>

class SIPMessage;

// The SDP text within body (a view into it), or an empty view.
std::string_view sip_sdp_body_text(std::string_view content_type, std::string_view body);

// out := the SDP text of message (empty when it carries none); returns out.
std::string& get_sdp_body(std::string& out, const SIPMessage& message);
