/*
 * Turns readings of the cameras, the live output and the machine into the JSON record of the
 * performance panel. lire_camera copies a running camera's values into a plain record, and
 * _camera_performance rounds and names them without going back to the camera. performance_payload
 * joins those records with the display, output, regularity and computing sections. One image-clock
 * reading has to serve the whole request, since ages are differences from it. An optional reading
 * that is missing becomes JSON null, so its key stays present.
 */
#include "vistrel/app/performance.hpp"

#include "vistrel/commun/nombres.hpp"
#include "vistrel/output/compteurs.hpp"
#include "vistrel/regularite.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/tampon.hpp"

namespace vistrel::app {

namespace {

template <typename T>
Json ou_rien(const std::optional<T>& v) {
    // Tests the optional itself, not its value: a measured 0.0 stays 0.0 and only an absent one
    // gives null.
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

PerformancePartagee::PerformancePartagee(Fabrique fabrique) : fabrique_(std::move(fabrique)) {}

PerformanceSysteme& PerformancePartagee::operator()() {
    // Callers that arrive together wait here for a single construction. If the factory throws, the
    // flag stays unset and the next call tries again. A factory that is given has to return an
    // object, because the result is dereferenced below without a test.
    std::call_once(une_fois_, [this] {
        instrument_ = fabrique_ ? fabrique_() : std::make_unique<PerformanceSysteme>();
    });
    return *instrument_;
}

Json analyse_demandee(std::int64_t id, std::optional<std::int64_t> pgm, std::optional<std::int64_t> detail,
                      bool track_all, const Json& on_air, const Json& off_air) {
    // An empty optional never equals an id, so without a programme or a tuning monitor that
    // comparison simply fails. With pgm 3 and no detail, camera 3 gets on_air, and camera 4 gets
    // off_air or 0 depending on track_all.
    if (id == pgm || id == detail) return on_air;
    if (track_all) return off_air;
    return 0;
}

Json etapes_json(const std::vector<std::pair<std::string, double>>& durees) {
    Json j = Json::object();
    for (const auto& [etape, ms] : durees) j[etape] = ms;
    return j;
}

CameraPerformance lire_camera(std::int64_t id, studio::CameraRuntime& rt, double now, Json demandee) {
    CameraPerformance c;
    c.id = id;
    c.nom = rt.name;
    const auto taille = rt.size.load();
    c.largeur = taille.largeur;
    c.hauteur = taille.hauteur;
    c.fps = rt.fps();
    // Asked once, so the rate and the time always agree on the freshness.
    c.infer_frais = rt.infer_frais();
    c.infer_fps = rt.infer_fps.load();
    c.infer_ms = rt.infer_ms.load();
    const auto durees = rt.timings.load();
    c.timings = durees ? etapes_json(*durees) : Json::object();
    // The local pointer keeps the source alive through the block even if the camera changes source
    // meanwhile. With no source, the record keeps its defaults: no relay, no rate or decoder, 0
    // conversions avoided.
    if (const auto source = rt.source.load()) {
        c.h264 = source->porte_relais();
        if (source->accepte_conversion_fps()) c.conversion_fps = source->conversion_fps();
        c.decodage = source->decodage();
        c.conversions_evitees = source->conversions_evitees();
    }
    c.reserve = rt.tampon_video.decrire(now);
    if (const auto image = rt._image_analysee.load()) c.analyse_date = image->timestamp;
    c.analyse_demandee = std::move(demandee);
    return c;
}

Json _camera_performance(const CameraPerformance& c, double now) {
    Json r = Json::object();
    r["id"] = c.id;
    r["nom"] = c.nom;
    r["size"] = Json::array({c.largeur, c.hauteur});
    r["fps"] = arrondi(c.fps, 1);
    // A stale analysis gives rate 0 and time null, so the last measured values are not shown as
    // current.
    r["analyse_fps"] = c.infer_frais ? Json(arrondi(c.infer_fps, 1)) : Json(0);
    r["analyse_ms"] = c.infer_frais ? Json(arrondi(c.infer_ms, 1)) : Json(nullptr);
    r["etapes"] = c.timings.is_object() ? c.timings : Json::object();
    r["h264"] = c.h264;
    r["conversion_fps"] = ou_rien(c.conversion_fps);
    r["decodage"] = ou_rien(c.decodage);
    r["conversions_evitees"] = c.conversions_evitees;
    r["reserve"] = c.reserve;
    // Seconds to whole milliseconds: a picture dated 12.38 and read at 12.50 is 120 ms old. Both
    // dates must come from the image clock.
    r["analyse_age_ms"] = c.analyse_date ? Json(arrondi_int((now - *c.analyse_date) * 1000.0)) : Json(nullptr);
    r["analyse_demandee"] = c.analyse_demandee;
    return r;
}

Json _regularite_snapshot(const Regularite* programme, std::int64_t retour_une_sur,
                          std::optional<double> camera_fps_pgm, const output::CompteursDiffusion* st) {
    Json sortie = nullptr;
    if (st) {
        if (const auto reg = st->regularite()) {
            // The cursors are listed once; the four sums walk that one list.
            const auto curseurs = st->curseurs_sortie();
            std::int64_t repetees = 0, sautees = 0, tenues = 0, manques = 0;
            for (const auto& c : curseurs) {
                if (!c) continue;
                repetees += c->repetees;
                sautees += c->sautees;
                tenues += c->tenues;
                manques += c->manques;
            }
            // Assigned before the keys below, since it replaces the whole value. Without a
            // streamer or its regularity view, sortie stays null instead of showing zero counts.
            sortie = reg->decrire();
            sortie["tranches_rattrapees"] = st->tranches_rattrapees();
            sortie["tranches_sautees"] = st->tranches_sautees();
            sortie["retard_reveil_pire_ms"] = arrondi(st->retard_reveil_pire_ms(), 1);
            Json derive = Json::object();
            derive["repetees"] = repetees;
            derive["sautees"] = sautees;
            derive["tenues"] = tenues;
            derive["manques"] = manques;
            sortie["derive"] = std::move(derive);
            sortie["fps"] = ou_rien(st->fps());
        }
    }
    Json r = Json::object();
    r["programme"] = programme ? programme->decrire() : Json(nullptr);
    r["retour_une_sur"] = retour_une_sur;
    r["camera_fps"] = camera_fps_pgm ? Json(arrondi(*camera_fps_pgm, 2)) : Json(nullptr);
    r["sortie"] = std::move(sortie);
    return r;
}

Json performance_payload(const EntreesPerformance& e) {
    Json cameras = Json::array();
    for (const auto& c : e.cameras) cameras.push_back(_camera_performance(c, e.now));
    const output::CompteursDiffusion* st = e.streamer.get();

    Json affichage = Json::object();
    affichage["largeur"] = e.stream_width;
    affichage["fps"] = e.stream_fps;
    affichage["programme_regarde"] = e.programme_regarde;
    affichage["programme_h264"] = e.programme_h264;

    // The encoder's name is read once: diffusion and calcul tell the same.
    const std::optional<std::string> encodeur = st ? st->encoder_used() : std::nullopt;
    Json diffusion = Json::object();
    // The caller's flag, not the presence of a streamer, tells whether the output is sending.
    diffusion["active"] = e.diffuse;
    diffusion["encodeur"] = ou_rien(encodeur);
    diffusion["repli"] = st ? st->encoder_fallback() : std::string();
    diffusion["fps"] = st ? ou_rien(st->fps()) : Json(nullptr);
    diffusion["encode_ms"] = st ? ou_rien(st->encode_ms()) : Json(nullptr);

    Json calcul = Json::object();
    calcul["mode"] = e.acceleration;
    calcul["analyse"] = ou_rien(e.analyse_calcul);
    calcul["encodage"] = ou_rien(encodeur);

    Json p = Json::object();
    p["systeme"] = e.systeme;
    p["cameras"] = std::move(cameras);
    p["affichage"] = std::move(affichage);
    p["diffusion"] = std::move(diffusion);
    p["regularite"] = _regularite_snapshot(e.regularite_programme.get(), e.retour_une_sur, e.camera_fps_pgm, st);
    p["calcul"] = std::move(calcul);
    return p;
}

// The measure lasts as long as the returned Minuteur, so the caller holds it in a named variable
// for the block.
Charge::Minuteur _mesurer(Charge* instrument, std::string poste, std::optional<std::string> quoi) {
    if (!instrument) return Charge::Minuteur(nullptr, std::move(poste), std::move(quoi));
    return instrument->mesurer(std::move(poste), std::move(quoi));
}

}  // namespace vistrel::app
