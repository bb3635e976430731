#pragma once
// A sound library error in the engine's form, the same in the engine and in its sound helper; a
// driver's text in another encoding leaves here as valid UTF-8.
#include <portaudio.h>

#include <string>

#include "vistrel/commun/texte.hpp"

namespace vistrel::audio {

inline std::string texte_pa(PaError code) {
    std::string texte = Pa_GetErrorText(code);
    if (code == paUnanticipatedHostError) {
        const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
        if (h && h->errorText && *h->errorText) texte += std::string(" : ") + h->errorText;
    }
    return utf8_echappe(texte) + " [PaErrorCode " + std::to_string(code) + "]";
}

}  // namespace vistrel::audio
