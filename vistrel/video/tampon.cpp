#include "vistrel/video/tampon.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/video/gigue.hpp"

namespace vistrel::video {

namespace {

constexpr double TOLERANCE_S = 1e-9;
constexpr std::int64_t PAS_QUELCONQUE = 1073741824;

std::uint64_t nouvelle_identite() {
    static std::atomic<std::uint64_t> suivante{1};
    return suivante.fetch_add(1);
}

std::int64_t octets_de(const Frame& f) { return static_cast<std::int64_t>(f.image.total() * f.image.elemSize()); }

// int() of a finite number, truncated toward zero; the conversion's error otherwise.
std::int64_t tronquer_entier(double v) { return en_entier(Json(v)); }

double delai_de(std::optional<double> retard_ms, std::int64_t propre) {
    return retard_ms ? *retard_ms : static_cast<double>(propre);
}

}  // namespace

TamponVideo::TamponVideo(double retard_ms, double max_octets)
    : identite_(nouvelle_identite()),
      max_octets_(std::max<std::int64_t>(1, tronquer_entier(max_octets))),
      retard_ms_(std::max<std::int64_t>(0, tronquer_entier(retard_ms))) {}

void TamponVideo::ajouter(FramePtr frame) {
    if (!frame || !std::isfinite(frame->timestamp)) return;
    std::lock_guard l(verrou_);
    if (!images_.empty() && frame->timestamp < images_.back()->timestamp) {
        // The source's time went back: start again from this image.
        images_.clear();
        cadres_.clear();
        octets_ = 0;
    }
    if (!images_.empty() && images_.back() == frame) return;
    if (decimation_ > 1 && images_.size() >= 2 && !_garde(*images_.back())) {
        octets_ -= octets_de(*images_.back());
        images_.pop_back();
    }
    images_.push_back(frame);
    octets_ += octets_de(*frame);
    _purger();
}

void TamponVideo::regler(double retard_ms) {
    const std::int64_t r = std::max<std::int64_t>(0, tronquer_entier(retard_ms));
    std::lock_guard l(verrou_);
    retard_ms_ = r;
    _purger();
}

void TamponVideo::vider() {
    std::lock_guard l(verrou_);
    images_.clear();
    cadres_.clear();
    octets_ = 0;
    limite_ = false;
    decimation_ = 1;
}

void TamponVideo::cadrer(const Recadrage& crop, std::optional<double> timestamp) {
    std::lock_guard l(verrou_);
    double date;
    if (timestamp) {
        date = *timestamp;
    } else {
        if (images_.empty()) return;
        date = images_.back()->timestamp;
    }
    if (!cadres_.empty() && date < cadres_.back().first) return;
    if (!cadres_.empty() && cadres_.back().first == date) cadres_.pop_back();
    Recadrage copie;
    if (crop && !crop->empty()) copie = *crop;
    cadres_.emplace_back(date, std::move(copie));
    _purger();
}

void TamponVideo::_retirer() {
    octets_ -= octets_de(*images_.front());
    images_.pop_front();
}

bool TamponVideo::_garde(const Frame& f) const {
    return decimation_ <= 1 || modulo(f.index, static_cast<std::int64_t>(decimation_)) == 0;
}

void TamponVideo::_decimer() {
    const FramePtr plus_recente = images_.back();
    std::deque<FramePtr> gardees;
    std::int64_t octets = 0;
    for (auto& f : images_) {
        if (f == plus_recente || _garde(*f)) {
            gardees.push_back(f);
            octets += octets_de(*f);
        }
    }
    images_.swap(gardees);
    octets_ = octets;
}

double TamponVideo::_periode_images() const {
    std::vector<double> ecarts;
    for (std::size_t i = 1; i < images_.size(); ++i) {
        const Frame& a = *images_[i - 1];
        const Frame& b = *images_[i];
        if (b.index > a.index && b.timestamp > a.timestamp) {
            ecarts.push_back((b.timestamp - a.timestamp) / static_cast<double>(b.index - a.index));
        }
    }
    if (ecarts.empty()) return 1.0 / 30.0;
    std::sort(ecarts.begin(), ecarts.end());
    const std::size_t n = ecarts.size();
    const double mediane = n % 2 ? ecarts[n / 2] : (ecarts[n / 2 - 1] + ecarts[n / 2]) / 2.0;
    return std::min(0.2, std::max(1.0 / 120.0, mediane));
}

double TamponVideo::_marge() const {
    if (decimation_ <= 1) return MARGE_S;
    return std::max(MARGE_S, (decimation_ + 1) * _periode_images());
}

int TamponVideo::_decimation_voulue() const {
    std::int64_t taille = octets_de(*images_.back());
    if (taille == 0) taille = 1;
    const double periode = _periode_images();
    const std::int64_t capacite =
        std::max<std::int64_t>(1, std::min<std::int64_t>(MAX_IMAGES, max_octets_ / taille) - 1);
    for (int n : {1, 2, 4, 8, 16, 32}) {
        const double m = n == 1 ? MARGE_S : std::max(MARGE_S, (n + 1) * periode);
        const double besoin = (static_cast<double>(retard_ms_) / 1000.0 + m) / periode + 1.0;
        if (besoin / n <= static_cast<double>(capacite)) return n;
    }
    return 64;
}

void TamponVideo::_purger() {
    if (images_.empty()) return;
    const double seuil = images_.back()->timestamp - static_cast<double>(retard_ms_) / 1000.0 - _marge();
    while (images_.size() > 1 && images_[1]->timestamp < seuil) _retirer();
    while (images_.size() > 1 && images_.front()->timestamp < seuil - PERIME_S) _retirer();
    auto au_dela = [&] { return octets_ > max_octets_ || images_.size() > MAX_IMAGES; };
    bool trop = au_dela();
    if (trop || decimation_ > 1) {
        const int voulue = _decimation_voulue();
        if (voulue > decimation_ || (voulue < decimation_ && !trop)) {
            decimation_ = voulue;
            _decimer();
            trop = au_dela();
        }
    }
    while (!images_.empty() && au_dela()) _retirer();
    limite_ = trop || decimation_ > 1;
    if (!images_.empty()) {
        const double plus_ancienne = images_.front()->timestamp;
        while (cadres_.size() >= 2 && cadres_[1].first <= plus_ancienne) cadres_.pop_front();
    }
}

FramePtr TamponVideo::_choisir(double cible) const {
    for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
        if ((*it)->timestamp <= cible + TOLERANCE_S) {
            if (cible - (*it)->timestamp < PERIME_S) return *it;
            return nullptr;
        }
    }
    return nullptr;
}

FramePtr TamponVideo::_choisir_sortie(double now, double cible) const {
    if (FramePtr due = _choisir(cible)) return due;
    if (images_.empty()) return nullptr;
    const double age = now - images_.back()->timestamp;
    // A stopped source, or an image dated after now, is never shown in place of the due one.
    if (!(0 <= age && age < PERIME_S)) return nullptr;
    if (limite_ && images_.size() > 2) {
        for (auto it = images_.rbegin(); it != images_.rend(); ++it)
            if ((*it)->timestamp <= cible) return *it;
    }
    for (auto& f : images_)
        if (cible < f->timestamp && f->timestamp <= now) return f;
    return nullptr;
}

FramePtr TamponVideo::lire(double now, std::optional<double> retard_ms) const {
    std::lock_guard l(verrou_);
    const double cible = now - std::max(0.0, delai_de(retard_ms, retard_ms_)) / 1000.0;
    return _choisir(cible);
}

FramePtr TamponVideo::lire_sortie(double now, std::optional<double> retard_ms) const {
    std::lock_guard l(verrou_);
    const double cible = now - std::max(0.0, delai_de(retard_ms, retard_ms_)) / 1000.0;
    return _choisir_sortie(now, cible);
}

Recadrage TamponVideo::_recadrage_de(const Frame& f) const {
    for (auto it = cadres_.rbegin(); it != cadres_.rend(); ++it)
        if (it->first <= f.timestamp + TOLERANCE_S) return it->second;
    return std::nullopt;
}

std::pair<FramePtr, Recadrage> TamponVideo::lire_sortie_cadree(double now, std::optional<double> retard_ms) const {
    std::lock_guard l(verrou_);
    const double cible = now - std::max(0.0, delai_de(retard_ms, retard_ms_)) / 1000.0;
    FramePtr f = _choisir_sortie(now, cible);
    if (!f) return {nullptr, std::nullopt};
    return {f, _recadrage_de(*f)};
}

Json TamponVideo::decrire(double now) const {
    std::lock_guard l(verrou_);
    const double cible = now - static_cast<double>(retard_ms_) / 1000.0;
    const bool prete = _choisir(cible) != nullptr;
    FramePtr choisie = _choisir_sortie(now, cible);
    Json d = Json::object();
    d["retard_ms"] = retard_ms_;
    d["images"] = static_cast<std::int64_t>(images_.size());
    d["memoire_mo"] = arrondi(static_cast<double>(octets_) / 1048576.0, 1);
    d["disponible_ms"] =
        images_.size() > 1 ? arrondi_int((images_.back()->timestamp - images_.front()->timestamp) * 1000.0) : 0;
    if (choisie) d["retard_effectif_ms"] = arrondi_int((now - choisie->timestamp) * 1000.0);
    else d["retard_effectif_ms"] = nullptr;
    d["prete"] = prete;
    d["limite"] = limite_;
    d["decimation"] = decimation_;
    return d;
}

std::pair<FramePtr, double> TamponVideo::_centrer(double now, double base, double cible, FramePtr choisie,
                                                  CurseurSortie& curseur, double periode) const {
    const double phase = cible - choisie->timestamp;
    if (phase < 0) return {choisie, cible};
    FramePtr suivante;
    for (auto& f : images_) {
        if (f->timestamp > choisie->timestamp) {
            suivante = f;
            break;
        }
    }
    if (!suivante) return {choisie, cible};
    const double intervalle = suivante->timestamp - choisie->timestamp;
    if (intervalle > 1.5 * periode) return {choisie, cible};
    if (BORD * intervalle <= phase && phase <= (1 - BORD) * intervalle) return {choisie, cible};
    double decalage = curseur.decalage + (intervalle / 2 - phase);
    if (std::abs(decalage) > LIBERTE * periode) {
        decalage -= std::copysign(periode, decalage);
        if (decalage < curseur.decalage) ++curseur.repetees;
        else ++curseur.sautees;
    }
    if (std::abs(decalage) > periode) decalage = 0.0;
    curseur.decalage = decalage;
    cible = base + decalage;
    FramePtr nouvelle = _choisir_sortie(now, cible);
    return {nouvelle ? nouvelle : choisie, cible};
}

std::pair<FramePtr, Recadrage> TamponVideo::lire_sortie_suivie(double now, std::optional<double> retard_ms,
                                                               CurseurSortie& curseur, double periode_sortie) const {
    std::lock_guard l(verrou_);
    double delai = delai_de(retard_ms, retard_ms_);
    if (images_.empty()) return {nullptr, std::nullopt};
    const double periode = _periode_images();
    if (limite_ && decimation_ >= 64 && images_.size() > 2) {
        // A heavily thinned reserve cannot hold the whole delay: read what it holds.
        const double tenu = (images_.back()->timestamp - images_.front()->timestamp - 1.5 * periode) * 1000.0;
        delai = std::max(0.0, std::min(delai, tenu));
    }
    const double base = now - std::max(0.0, delai) / 1000.0;
    const double rapport = periode > 0 && periode_sortie > 0 ? periode_sortie / periode : 1.0;
    const double n = arrondi_entier(rapport);
    const bool regulier = n >= 1 && std::abs(rapport - n) < 0.02 * rapport;
    if (!regulier) curseur.decalage = 0.0;
    double cible = base + curseur.decalage;
    FramePtr choisie = _choisir_sortie(now, cible);
    if (choisie && regulier) std::tie(choisie, cible) = _centrer(now, base, cible, choisie, curseur, periode);
    const FramePtr precedente = curseur.reserve == identite_ ? curseur.derniere : nullptr;
    if (choisie && precedente && choisie->timestamp < precedente->timestamp) {
        // Never backwards: hold the previous image until the deadline catches up with it.
        ++curseur.tenues;
        choisie = cible - precedente->timestamp < PERIME_S ? precedente : nullptr;
    }
    if (choisie && choisie == images_.back() && cible - choisie->timestamp > 1.5 * periode) ++curseur.manques;
    if (precedente && curseur.base_precedente && periode_sortie > 0) {
        const double k = arrondi_entier((base - *curseur.base_precedente) / periode_sortie);
        const double du = rapport * std::max(1.0, k);
        if (regulier) {
            const auto r = static_cast<std::int64_t>(arrondi_entier(du));
            curseur.pas_attendu = {r, r};
        } else {
            curseur.pas_attendu = {static_cast<std::int64_t>(std::floor(du)), static_cast<std::int64_t>(std::ceil(du))};
        }
        if (decimation_ > 1) curseur.pas_attendu = {0, decimation_ * static_cast<std::int64_t>(std::ceil(du))};
    } else {
        curseur.pas_attendu = {0, PAS_QUELCONQUE};
    }
    curseur.base_precedente = base;
    curseur.derniere = choisie;
    curseur.reserve = identite_;
    if (!choisie) return {nullptr, std::nullopt};
    return {choisie, _recadrage_de(*choisie)};
}

std::int64_t TamponVideo::retard_ms() const {
    std::lock_guard l(verrou_);
    return retard_ms_;
}
bool TamponVideo::limite() const {
    std::lock_guard l(verrou_);
    return limite_;
}
int TamponVideo::decimation() const {
    std::lock_guard l(verrou_);
    return decimation_;
}
std::int64_t TamponVideo::octets() const {
    std::lock_guard l(verrou_);
    return octets_;
}
std::vector<FramePtr> TamponVideo::images() const {
    std::lock_guard l(verrou_);
    return {images_.begin(), images_.end()};
}
double TamponVideo::periode_images() const {
    std::lock_guard l(verrou_);
    return _periode_images();
}
std::vector<std::pair<double, Recadrage>> TamponVideo::cadres() const {
    std::lock_guard l(verrou_);
    return {cadres_.begin(), cadres_.end()};
}

// ---- synchro settings ----

std::int64_t entier(const Json& valeur, std::int64_t defaut, std::int64_t mini, std::int64_t maxi) {
    std::int64_t n;
    try {
        n = en_entier(valeur);
    } catch (const ErreurDepassement&) {
        // A whole number beyond 64 bits is still beyond the bounds, on its own side.
        bool negatif;
        if (valeur.is_number_float()) {
            const double v = valeur.get<double>();
            if (!std::isfinite(v)) return defaut;
            negatif = v < 0;
        } else {
            const std::string t = valeur.is_string() ? nettoyer(valeur.get<std::string>()) : texte_de(valeur);
            negatif = !t.empty() && t[0] == '-';
        }
        return negatif ? mini : std::max(mini, maxi);
    } catch (const std::exception&) {
        return defaut;
    }
    return std::max(mini, std::min(maxi, n));
}

Json reglages_video(const Json& valeur) {
    static const Json vide = Json::object();
    const Json& source = valeur.is_object() ? valeur : vide;
    auto lu = [&](const char* cle) -> const Json& {
        static const Json rien;
        auto it = source.find(cle);
        return it == source.end() ? rien : *it;
    };
    const std::int64_t reserve = entier(lu("reserve_ms"), 100, 0, 1000);
    double k = K_DEFAUT;
    if (source.contains("agressivite")) {
        try {
            k = en_reel(lu("agressivite"));
        } catch (const std::exception&) {
            k = K_DEFAUT;
        }
    }
    double agressivite = K_DEFAUT;
    if (!std::isnan(k)) agressivite = arrondi(std::max(K_MIN, std::min(K_MAX, k)), 2);
    const Json& auto_ecran = lu("auto_ecran");
    const Json& mode = lu("mode");
    Json r = Json::object();
    r["reserve_ms"] = reserve;
    r["agressivite"] = agressivite;
    r["auto_ecran"] = !(auto_ecran.is_boolean() && !auto_ecran.get<bool>());
    r["mode"] = mode.is_string() && mode.get<std::string>() == "individuel" ? "individuel" : "global";
    r["offset_ms"] = entier(lu("offset_ms"), 0, -reserve, 1000);
    Json offsets = Json::object();
    const Json& o = lu("offsets_ms");
    if (o.is_object()) {
        for (auto& [cle, v] : o.items()) {
            const std::size_t debut = cle.find_first_not_of('-');
            if (debut == std::string::npos) continue;
            const std::string chiffres = cle.substr(debut);
            if (chiffres.find_first_not_of("0123456789") != std::string::npos) continue;
            offsets[cle] = entier(v, 0, -reserve, 1000);
        }
    }
    r["offsets_ms"] = std::move(offsets);
    return r;
}

std::int64_t retard_video_ms(const Json& cfg, std::int64_t camera_id) {
    auto exiger = [&](const Json& o, const char* cle) -> const Json& {
        auto it = o.find(cle);
        if (it == o.end()) throw ErreurCle(std::string("'") + cle + "'");
        return *it;
    };
    std::int64_t decalage = 0;
    if (exiger(cfg, "mode") == "individuel") {
        const Json& offsets = exiger(cfg, "offsets_ms");
        auto it = offsets.find(std::to_string(camera_id));
        if (it != offsets.end()) decalage = it->get<std::int64_t>();
    } else {
        decalage = exiger(cfg, "offset_ms").get<std::int64_t>();
    }
    return std::max<std::int64_t>(0, exiger(cfg, "reserve_ms").get<std::int64_t>() + decalage);
}

}  // namespace vistrel::video
