#pragma once
// What the engine and its sound helper "vistrel_son" say to each other, over one
// sequenced-packet socket (the helper's descriptor 3): the engine's commands as text, the
// answers as packets, each an Entete then its payload. Read by both programs.
#include <cstddef>
#include <cstdint>

namespace vistrel::audio::aide {

// The helper's descriptor of the socket.
inline constexpr int DESCRIPTEUR = 3;

struct Entete {
    std::uint32_t id = 0;  // the stream's; 0 for the helper itself
    char type = 0;
    char reserve[3] = {};
};

// Packet types. Payloads: PRET none; ECHEC, REFUS the text; OUVERT the device's rate (double);
// DEMARRE none; BLOC the status flags (uint32) then the frames.
inline constexpr char PRET = 'P';
inline constexpr char ECHEC = 'E';
inline constexpr char OUVERT = 'O';
inline constexpr char REFUS = 'R';
inline constexpr char DEMARRE = 'D';
inline constexpr char BLOC = 'B';

// Commands: "ouvrir <id> <index> <canaux> <taux> <trames> <latence, -1 for the device's> <nom>",
// again after each refusal, then "demarrer <id>" for the one that opened. The helper ends when
// the engine closes the socket.
inline constexpr std::size_t PAQUET_MAX = 1 << 16;

}  // namespace vistrel::audio::aide
