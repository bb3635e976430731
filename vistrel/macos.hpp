#pragma once
// What macOS adds to the engine's work: camera and microphone permission states, plain
// sentences for refused local-network and folder access, and two facts about the system.
// On other systems every operation answers none or false, so callers never test the platform.
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/horloge.hpp"

namespace vistrel::macos {

#ifdef __APPLE__
inline constexpr bool EST_MAC = true;
#else
inline constexpr bool EST_MAC = false;
#endif

inline constexpr std::string_view REGLAGES = "Réglages Système › Confidentialité et sécurité";
inline constexpr double AUTORISATION_CACHE_S = 2.0;

// "accordee", "refusee", "restreinte", "non_demandee" for "video" (cameras) or "audio"
// (microphone); none off macOS, for another media word, or when the reading failed. None is
// the absence of an answer, never a refusal. Access is never requested.
std::optional<std::string> autorisation(std::string_view media);

// The sentence naming the System Settings pane to open, or none (off macOS, or another error).
// `exc` is a failure with its chain (see _errno).
std::optional<std::string> explication_reseau(std::exception_ptr exc);
std::optional<std::string> explication_fichiers(std::exception_ptr exc);
// The sentence saying the Mac may sleep during a live, for a wake command that did not start
// (`exc`: its failure); none off macOS, which has no such command to start.
std::optional<std::string> explication_veille(std::exception_ptr exc);

// True when the engine's process is an x86-64 build translated by Rosetta; fixed at first call.
bool sous_rosetta();
// The numeric parts of the macOS version ((14, 5) for 14.5), or none.
std::optional<std::vector<int>> version_macos();

// ---- inner operations -----------------------------------------------------------------------

// A failure that reports a lower failure as its reason (an address opening that wraps the
// socket error). raison_erreur() is null when the reason is not itself a failure.
class AvecRaison {
public:
    virtual ~AvecRaison() = default;
    virtual std::exception_ptr raison_erreur() const noexcept = 0;
};

// The error number of a failure, even wrapped: walks one path, each link visited once, and
// takes the first number > 0. The links, in order of preference: the wrapped reason
// (AvecRaison), the explicit cause (Erreur::cause), then the context, the failure that was
// being handled when this one was raised (std::throw_with_nested keeps it).
// Numbers: ErreurOS::code_errno (FFmpeg errors included) and std::system_error's code.
std::optional<int> _errno(std::exception_ptr exc);

// The sentences whatever the system (explication_reseau, explication_fichiers and
// explication_veille give them only on macOS).
std::optional<std::string> _phrase_reseau(std::exception_ptr exc);
std::optional<std::string> _phrase_fichiers(std::exception_ptr exc);
std::string _phrase_veille(std::exception_ptr exc);

// Digit pieces of a version text: "14.5" -> (14, 5); none when no piece is made of digits.
std::optional<std::vector<int>> _version_depuis_texte(std::string_view texte);
// Rosetta's answer from the tool's output: true exactly for "1" once trimmed.
bool _rosetta_depuis_sortie(std::string_view sortie);

// The permission memo: one reading per media word, reused while younger than
// AUTORISATION_CACHE_S. The query runs outside the lock; a failed query counts as none and is
// remembered like any answer. `interroger` takes the media-type constant's name
// ("AVMediaTypeVideo") and gives the raw status (0 to 3), or throws.
class Autorisations {
public:
    using Interrogation = std::function<long(const std::string& constante)>;
    Autorisations(Interrogation interroger, const Horloge& horloge);
    std::optional<std::string> lire(std::string_view media);

private:
    struct Memo {
        double t = 0.0;
        std::optional<std::string> etat;
    };
    Interrogation interroger_;
    const Horloge& horloge_;
    std::mutex verrou_;  // _autorisations_verrou: held only to read or store a memo
    std::optional<Memo> video_;
    std::optional<Memo> audio_;
};

// AVFoundation's status for the media-type constant, through the Objective-C runtime.
// Throws off macOS (the libraries do not load) and when anything is missing.
long _statut_avfoundation(const std::string& constante);

}  // namespace vistrel::macos
