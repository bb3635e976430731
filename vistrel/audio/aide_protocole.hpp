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

// Packet types. Payloads: PRET the device tables the helper read at its start, as JSON
// ({"peripheriques": [{"index", "nom", "hote", "max_entrees", "max_sorties", "taux_defaut",
// "latences": [entrée basse, entrée haute, sortie basse, sortie haute]}], "hotes": [{"index",
// "nom", "entree_defaut", "sortie_defaut", "peripheriques"}], "entree_defaut", "sortie_defaut"},
// -1 for none); ECHEC, REFUS the text; OUVERT the device's rate (double); DEMARRE none; BLOC the
// status flags (uint32) then the frames; BESOIN (an output's) the status flags of the callback that
// played (uint32), the frames it played (uint32), which the engine sends back as one block, then
// the frames the output dropped since its start, modulo 2^32 (uint32): what came beyond the lead
// it keeps, then when the callback played, in seconds of the monotonic clock (double). A helper of
// before sends the first two or three only.
inline constexpr char PRET = 'P';
inline constexpr char ECHEC = 'E';
inline constexpr char OUVERT = 'O';
inline constexpr char REFUS = 'R';
inline constexpr char DEMARRE = 'D';
inline constexpr char BLOC = 'B';
inline constexpr char BESOIN = 'N';

// Commands: "ouvrir <id> <index> <canaux> <taux> <trames> <latence, -1 for the device's> <nom>"
// for an input, "sortie …" with the same fields for an output (index -1: the default device), then
// "demarrer <id>" for the one that opened. An output's blocks go to the helper as packets of their
// own: DONNEES (4 bytes, which no command starts with), then the frames. The helper ends when the engine closes the
// socket, never inside the library's initialisation, however long it lasts (it defers its stop
// signals until it is out): a process ended there may leave a database of the library locked for
// every later start.
// The helper's second argument (after the engine's number) when it is started only to read the
// tables: it leaves once it has given them.
inline constexpr const char* LISTER = "lister";
inline constexpr std::size_t PAQUET_MAX = 1 << 16;
inline constexpr std::uint32_t DONNEES = 0;
// An output's ask older than this when the engine reads it is one of a stall: what it would get
// would play that much after its time, so the engine sends nothing for it, and the helper counts
// that long a silence in a row as a stall.
inline constexpr double DEMANDE_PERIMEE_S = 0.2;

}  // namespace vistrel::audio::aide
