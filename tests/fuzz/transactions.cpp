// Repair of an interrupted grouped write from any manifest: it ends (repaired, set aside or kept
// whole), and never touches a path outside the data folder.
#include "dossier.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store.hpp"
#include "vistrel/transactions.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

std::string contenu(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

// First byte: bit 0 the group had finished, bit 1 no manifest at all; the rest is the manifest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const fs::path d = fuzz::donnees_vides();
    const fs::path dehors = fuzz::racine() / "dehors";
    fs::remove_all(dehors);
    fs::create_directories(dehors);
    fuzz::ecrire(dehors / "cameras.json", "témoin");
    fuzz::ecrire(d / "cameras.json", "{\"cameras\": []}");
    const fs::path groupe = d / "transactions" / "camera-fuzz";
    fs::create_directories(groupe);
    fuzz::ecrire(groupe / "copie-0", "ancien");
    fuzz::ecrire(groupe / "nouvelle-0", "nouveau");
    const std::uint8_t drapeaux = taille ? donnees[0] : 0;
    const std::string_view manifeste = taille ? fuzz::texte(donnees + 1, taille - 1) : std::string_view();
    if (drapeaux & 1) fuzz::ecrire(groupe / "termine", "ok");
    if (!(drapeaux & 2)) fuzz::ecrire(groupe / "manifest.json", manifeste);

    store::signaler_echec(nullptr);
    transactions::recuperer_transactions();

    // Repaired (gone), set aside, or kept whole for the next start.
    if (fs::exists(groupe)) EXIGER((drapeaux & 2) == 0 && contenu(groupe / "manifest.json") == manifeste);
    std::size_t entrees = 0;
    for (const auto& e : fs::directory_iterator(fuzz::racine())) {
        EXIGER(e.path() == d || e.path() == dehors);
        ++entrees;
    }
    EXIGER(entrees == 2);
    std::size_t dehors_n = 0;
    for (const auto& e : fs::directory_iterator(dehors)) {
        EXIGER(e.path().filename() == "cameras.json");
        ++dehors_n;
    }
    EXIGER(dehors_n == 1);
    EXIGER(contenu(dehors / "cameras.json") == "témoin");
    return 0;
}
