# A name server for the lab's nodes: answers every query on UDP port 53 of
# one address with one IPv4 address, and logs whom it answered.
import socket
import sys

address, answer = sys.argv[1], socket.inet_aton(sys.argv[2])
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((address, 53))
print("ready", flush=True)
while True:
    query, peer = server.recvfrom(512)
    if len(query) < 12 or query[4:6] != b"\x00\x01":
        continue
    end = 12
    while end < len(query) and query[end] != 0 and query[end] < 64:
        end += 1 + query[end]
    end += 5  # the root label, the type and the class
    if end > len(query) or query[end - 5] != 0:
        continue
    header = query[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"
    record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + answer
    server.sendto(header + query[12:end] + record, peer)
    print("answered", peer[0], flush=True)
