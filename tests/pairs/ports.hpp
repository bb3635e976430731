#pragma once
// Ports of 127.0.0.1 for the simulated peers and the tests, always the system's choice: tests of
// several engineers run on this machine at the same time.
namespace essai {

// A port on which nothing listens now; throws std::runtime_error when none can be had.
int port_libre();

// A socket listening on 127.0.0.1 (close-on-exec, address reusable so that a peer that stops can
// listen again on its own port), on `port`, or on a port of the system's choice when it is 0;
// `port` then holds the port listened on. -1 when it cannot listen there.
int ecouter_local(int& port, bool non_bloquant = false, int file_attente = 16);
// The same on another IPv4 address of the machine (a test's own network namespace).
int ecouter_sur(const char* adresse, int& port, bool non_bloquant = false, int file_attente = 16);

}  // namespace essai
