// The control-room pass: latest images, hand-over for analysis, digital crops, regulation and
// motor watch, clip diversions, the streaming snapshot, the programme key, then the programme and
// its overlaid copy.
#include <cmath>
#include <string>

#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"
#include "vistrel/vision/repere.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.studio"); }

// The shot's crop when it has a non-empty one, else null.
Json crop_du_plan(const std::shared_ptr<const Json>& shot) {
    if (!shot || !shot->is_object() || shot->empty()) return Json();
    const Json* c = membre(*shot, "crop");
    if (!c || !vrai(*c)) return Json();
    return *c;
}

std::vector<double> valeurs_crop(const Json& crop) {
    if (!crop.is_array()) throw ErreurValeur("cadrage numérique illisible : " + texte_de(crop));
    std::vector<double> v;
    for (const auto& x : crop) v.push_back(en_reel(x));
    return v;
}

bool meme_image(const cv::Mat& a, const cv::Mat& b) {
    return a.data == b.data && a.u == b.u && a.rows == b.rows && a.cols == b.cols && a.type() == b.type() &&
           a.step == b.step;
}

std::shared_ptr<const output::ProgrammeVideo> instantane(const Studio& s, const Images& composed,
                                                         const ImagesSource& sources) {
    auto p = std::make_shared<output::ProgrammeVideo>();
    p->mixer = s.mixer.etat();
    const auto synchro = s.synchro_video.load();
    p->synchro_video = *synchro;
    auto runtimes = s.runtimes();
    for (const auto& [id, rt] : *runtimes) {
        if (!rt) continue;
        // The shot's crop goes with the very image this pass used, so the output cuts each
        // reserve image by the crop that was in force for it; a malformed crop binds none.
        video::Recadrage crop;
        const Json c = crop_du_plan(rt->active_shot.load());
        if (!c.is_null()) {
            try {
                crop = valeurs_crop(c);
                if (crop->size() != 4) crop.reset();
            } catch (const std::exception&) {
                crop.reset();
            }
        }
        std::optional<double> date;
        if (const auto* f = sources.trouver(id); f && *f) date = (*f)->timestamp;
        rt->tampon_video.cadrer(crop, date);
        p->cameras[static_cast<int>(id)] = {std::shared_ptr<const video::TamponVideo>(rt, &rt->tampon_video),
                                            static_cast<double>(video::retard_video_ms(*synchro, id))};
    }
    for (const auto& [id, image] : composed)
        if (!p->cameras.count(id)) p->autres[id] = image;
    if (auto v = s.videos)
        if (auto c = v->clip_antenne(); c && c->frame_a) p->clip = output::ClipSortie{VIDEO_ID, c->frame_a, c->debut};
    return p;
}

}  // namespace

double Studio::perf() const {
    return (options_.horloge ? *options_.horloge : horloge_systeme()).perf().secondes();
}
double Studio::mono() const {
    return (options_.horloge ? *options_.horloge : horloge_systeme()).monotone().secondes();
}

ResultatPasse Studio::tick(const vision::ModelesVision& vision, const FonctionIncrustation& overlay_fn,
                           bool compose_programme, bool analyser) {
    // 1. The load window turns here only.
    auto instrument = charge();
    instrument->tourner(perf());
    // 2. Each camera asked once; every later step uses these.
    const auto rts = runtimes();
    auto passe = std::make_shared<PasseRegie>();
    for (const auto& [id, rt] : *rts) passe->images_source.poser(id, rt->latest());
    for (const auto& [id, f] : passe->images_source) passe->frames.poser(id, f ? f->image : cv::Mat());
    // 3.
    const InstantPerf now(perf());
    // 4. The analysis always gets the newest pass, never a backlog.
    _derniere_passe = passe;
    // 5.
    if (analyser) _analyser_images(passe->images_source, passe->frames, vision, instrument);
    // 6.
    const InstantPerf depart_composition(perf());
    // 7. Digital crops. A malformed crop of one camera gives its whole image, reported once per
    // camera and kind, so the programme and its snapshot never stop for it.
    ResultatPasse r;
    std::map<int, vision::Repere> reperes;
    for (const auto& [id, image] : passe->frames) {
        const auto* rt = rts->trouver(id);
        cv::Mat picture = image;
        vision::Repere repere;
        if (!image.empty() && rt) {
            const Json crop = crop_du_plan((*rt)->active_shot.load());
            if (!crop.is_null()) {
                try {
                    const auto v = valeurs_crop(crop);
                    vision::Repere rc = vision::Repere::recadrage(v, {double(image.cols), double(image.rows)});
                    cv::Mat cut = crop_fraction(image, v);
                    picture = cut;
                    repere = rc;
                    _recadrage_casse(id, nullptr);
                } catch (const std::exception&) {
                    _recadrage_casse(id, std::current_exception());
                }
            }
        }
        r.composed[static_cast<int>(id)] = picture;
        reperes[static_cast<int>(id)] = repere;
    }
    // 8.
    _regulate();
    _surveiller_moteurs();
    // 9.
    if (auto v = videos) {
        const double horloge = mono();
        try {
            v->tick(now, r.composed, horloge);
        } catch (const std::exception&) {
            v->echouer(now, r.composed, std::current_exception(), horloge);
        }
    }
    // 10. Built whole before it replaces the previous snapshot.
    programme_sortie.store(instantane(*this, r.composed, passe->images_source));
    // 11. The programme key.
    const IdCamera pgm = mixer.pgm();
    video::FramePtr source;
    if (pgm)
        if (const auto* f = passe->images_source.trouver(*pgm)) source = *f;
    if (mixer.in_transition()) {
        cle_programme.reset();
    } else if (source) {
        cle_programme = CleProgramme{pgm, source->index, source->timestamp, 0};
    } else {
        cv::Mat img;
        if (pgm)
            if (auto it = r.composed.find(*pgm); it != r.composed.end()) img = it->second;
        std::uint64_t n = 0;
        if (!img.empty()) {
            // A picture held here cannot be freed, so its address cannot come back for another.
            if (image_cle_.empty() || !meme_image(img, image_cle_)) {
                image_cle_ = img;
                ++numero_image_cle_;
            }
            n = numero_image_cle_;
        } else {
            image_cle_.release();
        }
        cle_programme = CleProgramme{pgm, std::nullopt, 0.0, n};
    }
    // 12.
    if (!compose_programme) {
        mixer.avancer(now);
        _noter_composition(depart_composition);
        return r;
    }
    // 13. Only what reaches the output is fitted.
    const cv::Size taille = mixer.size();
    Images prepared;
    for (const IdCamera& id : mixer.visibles(now)) {
        if (!id) continue;
        auto it = r.composed.find(*id);
        prepared[*id] = fit(it != r.composed.end() ? it->second : cv::Mat(), taille);
    }
    r.programme = mixer.compose(prepared, now);
    // 14.
    if (!overlay_fn) {
        r.incruste = r.programme;
        _noter_composition(depart_composition);
        return r;
    }
    // 15. Asked again: a fade ended in step 13 no longer lists its outgoing camera.
    Images marked = prepared;
    for (const IdCamera& id : mixer.visibles(now)) {
        if (!id) continue;
        auto it = r.composed.find(*id);
        if (it == r.composed.end() || it->second.empty()) continue;
        const auto* rt = rts->trouver(*id);
        if (!rt) continue;
        try {
            const cv::Mat& img = it->second;
            const cv::Mat& sortie = prepared.at(*id);
            const vision::Repere repere = reperes.at(*id).puis(vision::Repere::ajustement(
                {double(img.cols), double(img.rows)}, {double(taille.width), double(taille.height)}));
            marked[*id] = overlay_fn(*rt, sortie, repere);
            const std::string prefixe = std::to_string(*id) + ":";
            std::erase_if(_incrustations_signalees, [&](const std::string& k) { return k.starts_with(prefixe); });
        } catch (const std::exception&) {
            _incrustation_cassee(*id, std::current_exception());
            marked[*id] = prepared[*id];
        }
    }
    // 16. The same instant, without advancing the transition a second time.
    r.incruste = mixer.compose(marked, now, false);
    _noter_composition(depart_composition);
    return r;
}

void Studio::_incrustation_cassee(std::int64_t camera_id, std::exception_ptr exc) {
    const std::string cle = std::to_string(camera_id) + ":" + nom_type(exc);
    if (_incrustations_signalees.contains(cle)) return;
    _incrustations_signalees.insert(cle);
    // A source's error may quote its address, login included.
    const std::string texte = store::url_sans_identifiants(message_erreur(exc));
    log().error("Incrustation %s : %s", _name(camera_id), texte);
    if (hub) hub->log("error", "Incrustation impossible sur « " + _name(camera_id) + " » : " + texte);
}

void Studio::_recadrage_casse(std::int64_t camera_id, std::exception_ptr exc) {
    const std::string prefixe = std::to_string(camera_id) + ":";
    if (!exc) {
        std::erase_if(recadrages_signales_, [&](const std::string& k) { return k.starts_with(prefixe); });
        return;
    }
    const std::string cle = prefixe + nom_type(exc);
    if (!recadrages_signales_.insert(cle).second) return;
    const std::string texte = message_erreur(exc);
    log().error("Cadrage numérique %s : %s", _name(camera_id), texte);
    if (hub)
        hub->log("error", "Cadrage numérique impossible sur « " + _name(camera_id) + " » : " + texte +
                              " — image entière");
}

void Studio::_noter_composition(InstantPerf depart) {
    try {
        auto instrument = charge();
        if (!instrument) return;
        const double passe = (perf() - depart.secondes()) * 1000.0;
        instrument->noter("composition", std::max(0.0, passe), std::string("Régie"));
    } catch (...) {
        // A measurement never fails the pass.
    }
}

}  // namespace vistrel::studio
