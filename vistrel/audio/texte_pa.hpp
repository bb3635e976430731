#pragma once
// A sound library error in the engine's form, the same in the engine and in its sound helper; a
// driver's text in another encoding leaves here as valid UTF-8. The operator reads it in French.
#include <portaudio.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/commun/texte.hpp"

namespace vistrel::audio {

inline constexpr std::string_view MARQUE_PA = " [PaErrorCode ";

inline std::string texte_pa(PaError code) {
    std::string texte = Pa_GetErrorText(code);
    if (code == paUnanticipatedHostError) {
        const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
        if (h && h->errorText && *h->errorText) texte += std::string(" : ") + h->errorText;
    }
    return utf8_echappe(texte) + std::string(MARQUE_PA) + std::to_string(code) + "]";
}

// The operator's words for a library code; `hote`: the driver's own text of a host error.
inline std::string phrase_pa(PaError code, std::string_view hote = {}) {
    switch (code) {
        case paUnanticipatedHostError:
            if (hote.find("busy") != std::string_view::npos) return "entrée occupée par un autre programme";
            if (hote.find("No such device") != std::string_view::npos ||
                hote.find("No such file") != std::string_view::npos) {
                return "entrée absente (débranchée ?)";
            }
            if (hote.find("Permission denied") != std::string_view::npos) return "accès à l'entrée refusé par le système";
            if (hote.find("Input/output error") != std::string_view::npos) return "le pilote de l'entrée ne répond pas";
            return "erreur du pilote de l'entrée";
        case paNotInitialized: return "bibliothèque de son non initialisée";
        case paInvalidChannelCount: return "nombre de canaux refusé par l'entrée";
        case paInvalidSampleRate: return "fréquence d'échantillonnage refusée par l'entrée";
        case paInvalidDevice: return "entrée introuvable";
        case paSampleFormatNotSupported: return "format d'échantillons refusé par l'entrée";
        case paInsufficientMemory: return "mémoire insuffisante";
        case paTimedOut: return "l'entrée ne répond pas";
        case paDeviceUnavailable: return "entrée indisponible (occupée ou débranchée)";
        case paStreamIsNotStopped: return "flux audio déjà démarré";
        case paStreamIsStopped: return "flux audio déjà arrêté";
        case paHostApiNotFound:
        case paInvalidHostApi: return "système de son introuvable";
        default: return "erreur de la bibliothèque de son";
    }
}

// A text written through texte_pa ("quoi : library text [PaErrorCode n]", maybe from the
// helper) with the library's words in French, what comes before them kept; none when the text
// carries no library code.
inline std::optional<std::string> en_francais_pa(std::string_view texte) {
    const auto marque = texte.rfind(MARQUE_PA);
    if (marque == std::string_view::npos) return std::nullopt;
    const std::string_view nombre = texte.substr(marque + MARQUE_PA.size());
    int code = 0;
    const auto [fin, erreur] = std::from_chars(nombre.data(), nombre.data() + nombre.size(), code);
    if (erreur != std::errc{} || fin == nombre.data() + nombre.size() || *fin != ']') return std::nullopt;
    std::string_view avant = texte.substr(0, marque);
    std::string_view quoi;
    std::string_view hote;
    const std::string_view bibliotheque = Pa_GetErrorText(static_cast<PaError>(code));
    if (const auto b = avant.rfind(bibliotheque); b != std::string_view::npos && !bibliotheque.empty()) {
        quoi = avant.substr(0, b);
        hote = avant.substr(b + bibliotheque.size());
    }
    constexpr std::string_view SEPARATEUR = " : ";
    if (quoi.ends_with(SEPARATEUR)) quoi.remove_suffix(SEPARATEUR.size());
    if (hote.starts_with(SEPARATEUR)) hote.remove_prefix(SEPARATEUR.size());
    const std::string phrase = phrase_pa(static_cast<PaError>(code), hote);
    return quoi.empty() ? phrase : std::string(quoi) + " : " + phrase;
}

}  // namespace vistrel::audio
