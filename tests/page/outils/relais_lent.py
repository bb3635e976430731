#!/usr/bin/python3
# A TCP relay in front of a local ingest that the test can make read slowly: each line on stdin is
# the rate in bytes per second at which it then reads what it is sent (0: as fast as it comes).
# Its receive buffer is small and fixed, so that the sender is held back bit by bit: a buffer the
# system grows to megabytes reopens only once a sixteenth of it is free, which stalled the sender
# past its write timeout. It closes a client when the ingest closes or refuses. A new client
# takes the place of the one before, whose connections close: a sender that gave up a connection
# still has megabytes on its way in the system's buffers, and the ingest would refuse its new one
# ("Already publishing") until they have all passed at the slow rate.
# Usage: relais_lent.py PORT PORT_INGEST ; prints "PRET" once it listens.
import os
import socket
import sys
import threading
import time

RECEPTION = 256 * 1024
MORCEAU = 16 * 1024

debit = 0
paires = []
verrou = threading.Lock()


def fermer(*prises):
    for p in prises:
        try:
            p.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            p.close()
        except OSError:
            pass


def copier(de, vers, freine):
    try:
        while True:
            morceau = de.recv(MORCEAU)
            if not morceau:
                break
            vers.sendall(morceau)
            d = debit if freine else 0
            if d > 0:
                time.sleep(len(morceau) / d)
    except OSError:
        pass
    fermer(de, vers)


def servir(client, port_ingest):
    with verrou:
        anciennes = paires[:]
        paires.clear()
    for p in anciennes:
        fermer(*p)
    try:
        amont = socket.create_connection(("127.0.0.1", port_ingest))
    except OSError:
        fermer(client)
        return
    with verrou:
        paires.append((client, amont))
    threading.Thread(target=copier, args=(amont, client, False), daemon=True).start()
    copier(client, amont, True)


def lire_debits():
    global debit
    for ligne in sys.stdin:
        try:
            debit = max(0, int(ligne.strip()))
        except ValueError:
            pass
    # The test is gone: so is the relay.
    os._exit(0)


def main():
    port, port_ingest = int(sys.argv[1]), int(sys.argv[2])
    ecoute = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Set before listening: every accepted socket keeps it, and the system no longer grows it.
    ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEPTION)
    ecoute.bind(("127.0.0.1", port))
    ecoute.listen(8)
    threading.Thread(target=lire_debits, daemon=True).start()
    print("PRET", flush=True)
    while True:
        client, _ = ecoute.accept()
        threading.Thread(target=servir, args=(client, port_ingest), daemon=True).start()


if __name__ == "__main__":
    main()
