/*
 * Works out what taking camera plans out of the saved projects leaves behind, then applies it to
 * the disk. Preparation reads the video catalogue and the project files and sorts thumbnail
 * references into two sets, candidates for deletion and references still in use; their difference
 * gives the orphans. Writing is a second step, project documents first and thumbnails after, so a
 * reading error leaves the disk as it was. References read from disk go through one collector, so
 * both sets hold the same text form and can be compared.
 */
#include "vistrel/autopilot/camera_cleanup.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"

namespace vistrel::autopilot {

namespace fs = std::filesystem;

namespace {

const journal::Logger& log_nettoyage() { return journal::logger("vistrel.autopilot.camera_cleanup"); }

// Adds the reference held by `objet[membre]`, if any.
void ajouter_reference(References& refs, const Json& objet, const char* nom) {
    const Json* v = membre(objet, nom);
    // The empty test comes before the type test, so an empty list or object counts as no reference
    // instead of throwing.
    if (!v || !vrai(*v)) return;
    if (v->is_array() || v->is_object())
        throw ErreurType("Référence de miniature illisible : " + texte_de(*v));
    refs.insert(v->is_string() ? v->get<std::string>() : texte_de(*v));
}

// The elements a list, a text or a mapping is gone through as; only a list yields values that
// can be rows or plans. Anything else cannot be gone through.
const Json& elements(const Json& v, const std::string& quoi) {
    // Static because a reference to it is returned. In the list case the result points into `v`,
    // which the caller must keep alive.
    static const Json vide = Json::array();
    if (v.is_array()) return v;
    if (v.is_string() || v.is_object()) return vide;
    throw ErreurType(quoi + " illisible : " + nom_genre(v));
}

Json lire_strict(const fs::path& chemin) { return lire_json(store::lire_octets(chemin)); }

}  // namespace

References apercus_camera(const Json& camera) {
    if (!camera.is_object()) throw ErreurType("Plan de caméra illisible : " + nom_genre(camera));
    References refs;
    if (const Json* d = membre(camera, "divertissements")) {
        for (const Json& m : elements(*d, "Liste des mouvements")) {
            if (m.is_object()) ajouter_reference(refs, m, "apercu");
        }
    }
    ajouter_reference(refs, camera, "veille_apercu");
    return refs;
}

References apercus_projet(const Projet& projet) {
    References refs;
    for (const auto& plan : projet.cameras) {
        // Empty plan pointers are skipped; the others go through to_dict() so that live and stored
        // plans are read by the same code.
        if (!plan) continue;
        refs.merge(apercus_camera(plan->to_dict()));
    }
    return refs;
}

Nettoyage preparer_nettoyage(const std::set<std::string>& cles, const References& apercus,
                             const References& garder) {
    References candidats = apercus;
    References utilises = garder;

    const fs::path catalogue = store::data_dir() / "videos.json";
    std::error_code ec;
    // A catalogue that simply does not exist gives false with no error, and the preparation goes
    // on without clips.
    const bool present = fs::exists(catalogue, ec);
    // A catalogue that cannot even be looked at may hold clips: it protects what it may hold.
    if (ec) lever_errno(ec.value(), catalogue.string());
    if (present) {
        const Json c = lire_strict(catalogue);
        if (!c.is_object()) throw ErreurType("Catalogue des vidéos illisible : " + nom_genre(c));
        // These pointers lead into `c` or to the static empty list, so they must be used before
        // `c` goes out of scope.
        std::vector<const Json*> groupes;
        const Json* videos = membre(c, "videos");
        if (videos) groupes.push_back(&elements(*videos, "Liste des vidéos"));
        if (const Json* archives = membre(c, "archives")) {
            if (!archives->is_object())
                throw ErreurType("Archives des vidéos illisibles : " + nom_genre(*archives));
            for (const auto& [dossier, lignes] : archives->items()) {
                (void)dossier;
                groupes.push_back(&elements(lignes, "Archive des vidéos"));
            }
        }
        for (const Json* g : groupes) {
            for (const Json& ligne : *g) {
                if (ligne.is_object()) ajouter_reference(utilises, ligne, "apercu");
            }
        }
    }

    Nettoyage n;
    for (const fs::path& chemin : lister_projets()) {
        const std::string nom = chemin.filename().string();
        Json projet = lire_strict(chemin);
        // The contains() test has to come before the [] access, which would add a null `cameras`
        // member to the document.
        if (!projet.is_object() || !projet.contains("cameras") || !projet["cameras"].is_array())
            throw ErreurValeur("Projet illisible : " + nom);
        Json gardes = Json::array();
        const Json& cameras = projet["cameras"];
        for (const Json& plan : cameras) {
            if (!plan.is_object()) throw ErreurValeur("Caméra illisible dans " + nom);
            References refs = apercus_camera(plan);
            const Json* cle = membre(plan, "camera_key");
            // A plan with no `camera_key`, or with one that is not a text, matches nothing and is
            // therefore kept.
            if (cle && cle->is_string() && cles.count(cle->get<std::string>())) {
                candidats.merge(refs);
            } else {
                utilises.merge(refs);
                gardes.push_back(plan);
            }
        }
        // `cameras` refers into `projet`, so the sizes are compared before the member is replaced.
        // A file that lost no plan is not rewritten.
        if (gardes.size() < cameras.size()) {
            projet["cameras"] = std::move(gardes);
            n.documents.emplace_back(chemin, std::move(projet));
        }
    }
    // Subtracted once all files are read, since a later project may still use a candidate:
    // candidates {a, b} with b in use leave {a}.
    for (const auto& r : candidats)
        if (!utilises.count(r)) n.orphelins.insert(r);
    return n;
}

void nettoyer_projets(const std::set<std::string>& cles, const References& apercus, const References& garder) {
    const Nettoyage n = preparer_nettoyage(cles, apercus, garder);
    // Written before any deletion: if this throws, the projects on disk still find their
    // thumbnails.
    if (!n.documents.empty()) transactions::ecrire_transaction(n.documents);
    for (const auto& r : n.orphelins) {
        fs::path chemin;
        try {
            chemin = chemin_apercu(r);
        } catch (const ErreurValeur&) {
            // Written by hand or by something else: it names no thumbnail file.
            log_nettoyage().warning("Référence de miniature ignorée (pas une clé) : %s", echapper_controles(r));
            continue;
        }
        if (::unlink(chemin.c_str()) != 0 && errno != ENOENT) lever_errno(errno, chemin.string());
    }
}

}  // namespace vistrel::autopilot
