// Camera book loader: whatever cameras.json holds, the kept entries have valid ids, the
// counter stays above them and within the bound, and an added camera survives a reload.
#include <memory>

#include "dossier.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"

using namespace vistrel;
namespace fs = std::filesystem;
using store::CameraStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const fs::path d = fuzz::donnees_vides();
    fuzz::ecrire(d / "cameras.json", fuzz::texte(donnees, taille));
    auto coffre = std::make_shared<store::CoffreMemoire>();
    std::int64_t suivant = 0;
    std::size_t nombre = 0;
    bool ecrit = false, fiable = false;
    {
        CameraStore c(d / "cameras.json", coffre);
        suivant = c._next_id;
        fiable = c.fiable;
        EXIGER(suivant >= 1 && suivant <= CameraStore::ID_MAX + 1);
        const Json l = c.list();
        nombre = l.size();
        for (const Json& e : l) {
            EXIGER(e.is_object() && e["id"].is_number_integer());
            const std::int64_t id = e["id"].get<std::int64_t>();
            EXIGER(id > 0);
            EXIGER(id < suivant || suivant == CameraStore::ID_MAX + 1);
            EXIGER(c.get(id).has_value());
        }
        (void)c.default_();
        try {
            const Json ajoutee = c.add("Essai", Json{{"source", "rtsp"}, {"url", "rtsp://u:p@127.0.0.1/essai"}});
            if (!ajoutee.contains("deja_connue")) {
                EXIGER(ajoutee["id"] == suivant);
                ++nombre;
            }
            ecrit = true;
        } catch (const ErreurExecution&) {
            EXIGER(suivant > CameraStore::ID_MAX);
        }
        suivant = c._next_id;
    }
    CameraStore relu(d / "cameras.json", coffre);
    EXIGER(relu._next_id == suivant);
    EXIGER(relu.list().size() == nombre);
    // A book written is whole; one left alone reads as before.
    EXIGER(relu.fiable == (ecrit || fiable));
    return 0;
}
