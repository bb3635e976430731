// Control-room and streaming settings loaders: any file gives an object, and what is saved
// reads back.
#include <cmath>

#include "dossier.hpp"
#include "exiger.hpp"
#include "vistrel/store/reglages.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

// The streaming settings read a NaN or an infinity as no value.
Json finis(Json v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
    if (v.is_structured())
        for (auto& e : v) e = finis(e);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const fs::path d = fuzz::donnees_vides();
    const std::string_view s = fuzz::texte(donnees, taille);
    fuzz::ecrire(d / "studio.json", s);
    fuzz::ecrire(d / "streaming.json", s);
    store::StudioStore studio(d / "studio.json");
    store::StreamStore flux(d / "streaming.json");
    Json a = studio.load(), b = flux.load();
    EXIGER(a.is_object() && b.is_object());
    // Written forms compare, so that NaN equals itself.
    const auto meme = [](const Json& x, const Json& y) { return ecrire_json(x) == ecrire_json(y); };
    EXIGER(meme(finis(a), b));
    a["essai"] = 1;
    studio.save(a);
    EXIGER(meme(studio.load(), a));
    EXIGER(flux.save(a));
    EXIGER(meme(flux.load(), finis(a)));
    return 0;
}
