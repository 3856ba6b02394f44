#!/usr/bin/env python3
"""Counts the RTP and RTCP on loopback to and from a port range, and how
much of it is in the clear, until <stop-file> appears (or 90 s pass).

    rtp_capture.py <low-port> <high-port> <stop-file>

Needs CAP_NET_RAW, which a network namespace of one's own gives. Prints
"capturing" once listening, then one line per direction at the end:
"<to|from> rtp=N plain=N rtcp=N plain_rtcp=N", to and from the range.

A PCMU packet of 20 ms has 160 bytes of payload and an RFC 4733 event 4:
with SRTP an authentication tag follows (4 or 10 bytes), so a packet whose
payload is exactly that long is plain. A plain RTCP packet is a compound
whose headers cover it exactly; SRTCP's encrypted part and trailer do not.
"""
import os
import socket
import struct
import sys
import time

low, high, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
PACKET_OUTGOING = 4
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
sock.bind(("lo", 0))
sock.settimeout(0.2)
counts = {d: {"rtp": 0, "plain": 0, "rtcp": 0, "plain_rtcp": 0} for d in ("to", "from")}
print("capturing", flush=True)


def plain_rtcp(data):
    at = 0
    while at + 4 <= len(data):
        if data[at] >> 6 != 2:
            return False
        at += (struct.unpack("!H", data[at + 2:at + 4])[0] + 1) * 4
    return at == len(data)


deadline = time.time() + 90
while not os.path.exists(stop) and time.time() < deadline:
    try:
        frame, address = sock.recvfrom(65535)
    except socket.timeout:
        continue
    if address[2] == PACKET_OUTGOING or len(frame) < 14 + 20:
        continue
    ip = frame[14:]
    if ip[0] >> 4 != 4 or ip[9] != 17:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    source, destination = struct.unpack("!HH", udp[:4])
    data = udp[8:]
    if low <= destination <= high:
        direction = "to"
    elif low <= source <= high:
        direction = "from"
    else:
        continue
    if len(data) < 12 or not 128 <= data[0] <= 191:
        continue  # STUN, DTLS or not media
    c = counts[direction]
    if 192 <= data[1] <= 223:
        c["rtcp"] += 1
        c["plain_rtcp"] += plain_rtcp(data)
        continue
    header = 12 + 4 * (data[0] & 15)
    if data[0] & 0x10 and len(data) >= header + 4:
        header += 4 + 4 * struct.unpack("!H", data[header + 2:header + 4])[0]
    c["rtp"] += 1
    c["plain"] += len(data) - header in (160, 4)
for direction, c in counts.items():
    print("%s rtp=%d plain=%d rtcp=%d plain_rtcp=%d" % (direction, c["rtp"], c["plain"], c["rtcp"], c["plain_rtcp"]),
          flush=True)
