/*
 * Converts between RTCP feedback bytes and a flat list of requests. The parser walks the parts of
 * a compound packet by their length words and appends one request per entry. The writer starts
 * with a receiver report, then folds neighbouring requests into shared parts. It groups by the
 * same same_part and entry_size as the size calculation, which is what keeps the buffer large
 * enough.
 */
#include "rtcp_feedback.h"

#include "rtp_packet.h"

namespace {

constexpr size_t HEADER = 12;  // common header, sender SSRC, media source SSRC
// The largest receiver report with its SDES: 8 bytes, plus 4 of SDES header, plus a chunk of 4 + 2
// + 64 + 1 = 71 bytes padded to 72.
constexpr size_t RECEIVER_REPORT_ROOM = 84;
// NACK and PLI share the number 1; the packet type tells them apart.
constexpr uint8_t FMT_NACK = 1, FMT_PLI = 1, FMT_FIR = 4;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

size_t entry_size(rtcp_feedback_kind_t kind) {
  switch (kind) {
    case RTCP_FEEDBACK_NACK: return 4;
    case RTCP_FEEDBACK_FIR: return 8;
    default: return 0;  // a PLI has no entries
  }
}

// Requests [first, last) go in one part.
bool same_part(const rtcp_feedback_t& a, const rtcp_feedback_t& b) {
  // FIR entries carry their own SSRC, so different streams can share a part. NACK and PLI have
  // only the one in the part's header, so it must match.
  return a.kind == b.kind && (a.kind == RTCP_FEEDBACK_FIR || a.media_ssrc == b.media_ssrc);
}

}  // namespace

// Appends to out without clearing it.
void rtcp_feedback_parse(const uint8_t* data, size_t length, std::vector<rtcp_feedback_t>* out) {
  size_t offset = 0;
  // offset never passes length, because each size is checked before it is added, so this unsigned
  // subtraction cannot wrap.
  while (length - offset >= 4) {
    const uint8_t* part = data + offset;
    // The length word counts 32-bit words less one: 3 means 16 bytes, a header and one NACK entry.
    size_t size = 4u * (size_t(get16(part + 2)) + 1);
    if (size > length - offset) return;
    offset += size;
    if (size < HEADER) continue;
    // Padding counts only on the last part; its bytes are no entries.
    size_t end = size;
    if ((part[0] & 0x20) && offset == length) {
      uint8_t padding = data[length - 1];
      // The count includes its own byte, so zero is invalid, and it may not reach into the header.
      // Such a part yields no requests.
      if (padding == 0 || padding > size - HEADER) continue;
      end -= padding;
    }
    uint8_t format = part[0] & 0x1F;
    uint32_t media = get32(part + 8);
    if (part[1] == RTCP_RTPFB && format == FMT_NACK) {
      for (size_t at = HEADER; at + 4 <= end; at += 4) {
        rtcp_feedback_t request;
        request.kind = RTCP_FEEDBACK_NACK;
        request.media_ssrc = media;
        request.lost = get16(part + at);
        request.lost_bitmask = get16(part + at + 2);
        out->push_back(request);
      }
    } else if (part[1] == RTCP_PSFB && format == FMT_PLI) {
      rtcp_feedback_t request;
      request.kind = RTCP_FEEDBACK_PLI;
      request.media_ssrc = media;
      out->push_back(request);
    } else if (part[1] == RTCP_PSFB && format == FMT_FIR) {
      // The target comes from each entry, not from the header's media field. Bytes left over that
      // are short of a whole entry are ignored.
      for (size_t at = HEADER; at + 8 <= end; at += 8) {
        rtcp_feedback_t request;
        request.kind = RTCP_FEEDBACK_FIR;
        request.media_ssrc = get32(part + at);
        request.fir_sequence = part[at + 4];
        out->push_back(request);
      }
    }
  }
}

// Two NACKs and then a PLI for one stream need 84 + 12 + 4 + 4 + 12 = 116 bytes.
size_t rtcp_feedback_size(const std::vector<rtcp_feedback_t>& requests) {
  size_t size = RECEIVER_REPORT_ROOM;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i == 0 || !same_part(requests[i - 1], requests[i])) size += HEADER;
    size += entry_size(requests[i].kind);
  }
  return size;
}

size_t rtcp_feedback_write(uint8_t* out, uint32_t sender_ssrc, const char* cname,
                           const std::vector<rtcp_feedback_t>& requests) {
  size_t length = rtcp_write_receiver_report(out, sender_ssrc, cname);
  size_t i = 0;
  while (i < requests.size()) {
    const rtcp_feedback_t& first = requests[i];
    uint8_t* part = out + length;
    uint8_t format = first.kind == RTCP_FEEDBACK_FIR ? FMT_FIR : first.kind == RTCP_FEEDBACK_PLI ? FMT_PLI : FMT_NACK;
    part[0] = static_cast<uint8_t>(0x80 | format);
    part[1] = first.kind == RTCP_FEEDBACK_NACK ? RTCP_RTPFB : RTCP_PSFB;
    put32(part + 4, sender_ssrc);
    // A FIR names its streams in its entries; its media source field is 0.
    put32(part + 8, first.kind == RTCP_FEEDBACK_FIR ? 0 : first.media_ssrc);
    size_t size = HEADER;
    // Takes the whole run that matches its first request. Repeated PLIs for one stream add no
    // bytes and so become a single part.
    for (; i < requests.size() && same_part(first, requests[i]); ++i) {
      const rtcp_feedback_t& request = requests[i];
      if (request.kind == RTCP_FEEDBACK_NACK) {
        put16(part + size, request.lost);
        put16(part + size + 2, request.lost_bitmask);
      } else if (request.kind == RTCP_FEEDBACK_FIR) {
        put32(part + size, request.media_ssrc);
        part[size + 4] = request.fir_sequence;
        part[size + 5] = part[size + 6] = part[size + 7] = 0;
      }
      size += entry_size(request.kind);
    }
    // Filled in last, when the entries are counted: two NACK entries make 20 bytes, written as 4.
    put16(part + 2, static_cast<uint16_t>(size / 4 - 1));
    length += size;
  }
  return length;
}
