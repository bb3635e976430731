/*
 * Turns a camera's latest tracks into people for the autopilot, with positions and sizes as
 * fractions of the source image. Tracks, image size, identities and heads are each loaded once
 * before the loop, so the rows share the same copies. The track id is the key that joins a row to
 * its identity and to its head.
 */
#include "vistrel/autopilot/bridge/personnes.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::autopilot {

std::vector<Personne> _personnes(const studio::CameraRuntime& runtime) {
    std::vector<Personne> personnes;
    const auto tracks = runtime.last_tracks.load();
    if (!tracks || tracks->rows == 0) return personnes;
    // A stalled analysis gives nobody rather than freezing its last people in place.
    if (!runtime.infer_frais()) return personnes;
    const auto taille = runtime.size.load();
    const double largeur = taille.largeur, hauteur = taille.hauteur;
    // Written as negated comparisons so that a NaN size is refused too; the divisions below need
    // both sizes above zero.
    if (!(largeur > 0.0) || !(hauteur > 0.0)) return personnes;
    const auto identity = runtime.identity.load();
    const auto gallery = identity ? identity->gallery : nullptr;
    const auto tetes = runtime.last_heads.load();
    for (int i = 0; i < tracks->rows; ++i) {
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        int tid = 0;
        try {
            x1 = vision::cellule(*tracks, i, 0);
            y1 = vision::cellule(*tracks, i, 1);
            x2 = vision::cellule(*tracks, i, 2);
            y2 = vision::cellule(*tracks, i, 3);
            tid = vision::identifiant_piste(*tracks, i);
        } catch (const ErreurValeur&) {
            continue;
        }
        // One NaN or infinite corner drops the row, since it would spread into the position and
        // size.
        if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) continue;
        Personne p;
        p.track_id = tid;
        p.x = x1 / largeur;
        p.y = y1 / hauteur;
        // An inverted box gets width 0 instead of a negative one. With x1 = 480 and x2 = 960 in a
        // 1920 wide image, x and w are both 0.25.
        p.w = std::max(0.0, x2 - x1) / largeur;
        p.h = std::max(0.0, y2 - y1) / hauteur;
        if (identity && gallery) {
            if (const auto entree = identity->identity_of(tid)) p.identite = gallery->name_of(entree->identity);
        }
        if (tetes) {
            if (const auto t = tetes->find(tid); t != tetes->end()) {
                const auto b = t->second.boite();
                p.hauteur_tete = (b[3] - b[1]) / hauteur;
                p.tete = std::pair{t->second.centre().x / largeur, t->second.centre().y / hauteur};
            }
        }
        if (const auto e = runtime.last_taille_echelle.load()) p.echelle_taille = *e;
        personnes.push_back(std::move(p));
    }
    return personnes;
}

}  // namespace vistrel::autopilot
