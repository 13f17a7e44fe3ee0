#!/usr/bin/python3
"""Answers ICMP echo requests after a delay, for a namespace whose kernel
answers none (net.ipv4.icmp_echo_ignore_all): a node that is farther away
than the lab's own, for the window's latency probes.

    slow_echo.py MILLISECONDS

Prints "ready" once it listens; runs until it is ended. Needs a raw socket
(root).
"""
import heapq
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def reply_to(packet):
    """The echo reply to an IPv4 packet holding an echo request; None otherwise."""
    if len(packet) < 20:
        return None
    header = (packet[0] & 0x0F) * 4
    message = packet[header:]
    if len(message) < 8 or message[0] != 8 or message[1] != 0:
        return None
    body = b"\0\0\0\0" + message[4:]
    return struct.pack("!BBH", 0, 0, checksum(body)) + message[4:]


def main(argv):
    delay = float(argv[1]) / 1000 if len(argv) > 1 else 0.04
    listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    print("ready", flush=True)
    pending = []  # (when, sequence, reply, address)
    sequence = 0
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        readable, _, _ = select.select([listener], [], [], timeout)
        if readable:
            packet, (address, _) = listener.recvfrom(65535)
            reply = reply_to(packet)
            if reply is not None:
                sequence += 1
                heapq.heappush(pending, (time.monotonic() + delay, sequence, reply, address))
        while pending and pending[0][0] <= time.monotonic():
            _, _, reply, address = heapq.heappop(pending)
            listener.sendto(reply, (address, 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
