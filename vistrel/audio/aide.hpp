#pragma once
// The sound streams in processes of their own. The sound library keeps one error word per process
// that every running stream's thread writes: an opening that fails while another stream runs in
// the same process may come back as a success (and then crash) or with the wrong reason. And its
// initialisation opens a database every sound program of the user shares, which a process ended
// inside it may leave locked. So every stream (each input, the headphones' output) runs in a
// process of the helper program "vistrel_son" of its own, the device tables are read there too,
// and the engine's own process never initialises the library. A refusal, a crash or a hang of the
// driver then costs that process only.
//
// A helper reads the device tables once, at its start, and takes one opening: one that refused
// ends, so every opening reads the tables afresh (a device back after its sound server restarted
// is found), and one that opened runs that stream alone and ends with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vistrel/audio/aide_protocole.hpp"
#include "vistrel/audio/portaudio.hpp"

namespace vistrel::audio {

// What one answer of the helper may take: a little longer than one call of the library is waited
// for, so that a caller's shorter bound (the probe's) speaks first.
inline constexpr double REPONSE_AIDE_S = BORNE_APPEL_PA_S + 1.0;

// The helper program: VISTREL_PROGRAMME_SON when set, else "vistrel_son" beside the engine.
std::string programme_aide_son();

// Tables, inputs and outputs through the program `programme` names, asked at each start of a helper.
std::shared_ptr<AudioBackend> backend_aide(std::function<std::string()> programme);

// The live input's opening is asked (it runs on another thread): for a moment, until it waits
// for the library itself, no other reading or opening starts a helper, so that it goes first and
// a listing asked just after takes its tables. Held until that opening has been asked.
std::shared_ptr<void> annoncer_ouverture_du_direct();

// The engine's stop has begun: from now on no helper starts, and no wait for one goes on.
void cesser_aides() noexcept;
// A new run of the engine in this process (the tests make several) starts helpers again.
void admettre_aides() noexcept;

// Kills the helpers still running: the engine's last step before it leaves, so that none
// outlives it, a stopped one included (the kernel also ends each with the engine's process).
// One inside the library's initialisation is only woken: it leaves by itself once out of it.
// Returns how many were left so.
int terminer_aides() noexcept;

}  // namespace vistrel::audio
