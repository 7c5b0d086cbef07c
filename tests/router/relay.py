"""qemu's guestfwd runs this once for each connection the guest opens to the
forwarded address, with that connection on standard input and output; it
joins it to a port on 127.0.0.1 (and nowhere else).

Usage: relay.py PORT"""
import select
import socket
import sys

guest = socket.socket(fileno=0)
host = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
host.settimeout(None)
other = {guest: host, host: guest}
reading = [guest, host]
while reading:
    ready, _, _ = select.select(reading, [], [], 300)
    if not ready:
        break
    for source in ready:
        data = source.recv(65536)
        if data:
            other[source].sendall(data)
        else:
            reading.remove(source)
            other[source].shutdown(socket.SHUT_WR)
