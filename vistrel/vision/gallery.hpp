#pragma once
// The identity gallery: one bounded memory of the people seen and the persistent references
// of the people the operator named, shared by every camera of the process.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"

namespace vistrel::vision {

// A body or face print: unit length, one length per model.
using Empreinte = std::vector<float>;
using Vignette = std::optional<std::string>;

inline constexpr std::array<std::string_view, 3> MODES = {"corps", "visage", "deux"};
inline constexpr double SEUIL_CORPS_DEFAUT = 0.62;
inline constexpr double SEUIL_VISAGE_DEFAUT = 0.4;

bool mode_valide(std::string_view mode);

// Each row of the N × D array divided by the larger of its norm and 1e-9 (a zero row stays
// zero), in the array's own depth (CV_32F or CV_64F). A new array.
cv::Mat _l2_normalize(const cv::Mat& x);
// The same for one print.
Empreinte unitaire(const Empreinte& v);

// One identity of the gallery. No lock of its own: the gallery's lock is held for every read
// and every change.
class Personne {
public:
    // `gallery_size`: the day queue's bound; none for no bound, 0 keeps it empty.
    Personne(int identity_id, std::optional<int> gallery_size);

    // One day appearance, not re-normalised; keeps the running sum and the unit mean.
    void ajouter_recent(const Empreinte& embedding);

    bool par_corps() const { return mode == "corps" || mode == "deux"; }
    bool par_visage() const { return mode == "visage" || mode == "deux"; }

    // Best dot product with the day mean and each body reference (-1.0 with neither); stored
    // vectors of another length than the print are left out.
    double score_corps(const Empreinte& embedding) const;
    // Best dot product with the face references of the print's length; -1.0 with none.
    double score_visage(const Empreinte& embedding) const;

    // The card: id, name, mode, counts and copies of the thumbnail lists.
    Json fiche() const;

    int id;
    std::optional<std::string> nom;
    std::string mode = "deux";
    std::vector<Empreinte> corps_refs;
    std::deque<Empreinte> corps_recents;
    std::optional<int> capacite;
    std::vector<Empreinte> visage_refs;
    std::vector<Vignette> vignettes_corps;
    std::vector<Vignette> vignettes_visage;
    std::optional<std::vector<double>> _somme;
    int _depuis_recalcul = 0;
    std::optional<Empreinte> moyenne_recents;
    double last_seen = 0.0;
};

struct OptionsGalerie {
    int anonymous_limit = 512;
    double anonymous_ttl_s = 300.0;
    // Seconds; the monotonic clock when empty.
    std::function<double()> clock;
};

// Every public operation holds the one re-entrant lock for its whole run, except save, which
// holds it only while it copies the people. No model runs under it.
class IdentityGallery {
public:
    explicit IdentityGallery(double match_threshold = SEUIL_CORPS_DEFAUT, std::optional<int> gallery_size = 30,
                             double seuil_visage = SEUIL_VISAGE_DEFAUT, OptionsGalerie options = {});
    IdentityGallery(const IdentityGallery&) = delete;
    IdentityGallery& operator=(const IdentityGallery&) = delete;

    // Body matching and the anonymous memory.
    std::pair<int, double> match_or_create(const Empreinte& embedding);
    int enrichir(int identity_id, const Empreinte& embedding);
    void touch(const std::vector<int>& identities);
    int prune(int reserve = 0);
    // The live record (hold verrou() while reading its fields), or null.
    Personne* personne(int identity_id);
    Personne& _creer();

    // References and faces.
    int ajouter_reference(int identity_id, const Empreinte& embedding, Vignette vignette = std::nullopt);
    int ajouter_visage(int identity_id, const Empreinte& embedding, Vignette vignette = std::nullopt);
    std::optional<std::pair<int, double>> matcher_visage(const Empreinte& embedding);
    bool retirer_reference(int identity_id, std::string_view kind, std::int64_t index);
    int taille_de(int identity_id);

    // Modes, names and cards. A name given as a JSON value that is not a text uses its text form.
    bool set_mode(int identity_id, std::string_view mode);
    std::optional<std::string> mode_de(int identity_id);
    void assign_name(int identity_id, const Json& name);
    std::optional<std::string> name_of(int identity_id);
    std::vector<std::pair<int, std::string>> names();
    std::optional<int> id_for_name(const Json& name);
    int creer_nommee(const Json& name, std::string_view mode = "deux");
    void forget(int identity_id);
    Json fiches();

    // The identities file.
    void save(const std::filesystem::path& path);
    int load(const std::filesystem::path& path);
    std::vector<std::string> ignores_au_chargement();

    // Number of people held, named and anonymous.
    std::size_t nombre_personnes();
    std::recursive_mutex& verrou() { return _lock; }

    std::atomic<double> match_threshold;
    std::atomic<double> seuil_visage;
    const std::optional<int> gallery_size;
    const int anonymous_limit;
    const double anonymous_ttl_s;

private:
    void _perimer() { _matrice_perimee = true; }
    void _ajouter_recent(Personne& p, const Empreinte& embedding);
    void _rebatir(std::size_t dim);
    std::pair<Personne*, double> _meilleur_corps(const Empreinte& embedding);
    void _assign_name(Personne& p, const std::string& texte);
    std::optional<int> _id_for_name(const std::string& texte);

    // Gallery order is increasing id: ids are given once, in creation order.
    std::map<int, std::unique_ptr<Personne>> _personnes;
    int _next_id = 1;
    std::recursive_mutex _lock;
    std::function<double()> _clock;
    double _next_prune = 0.0;
    // Candidate prints, one row-major row each; rows × cols.
    std::vector<float> _matrice;
    std::size_t _lignes = 0;
    std::size_t _colonnes = 0;
    bool _matrice_existe = false;
    std::vector<std::size_t> _proprietaires;
    std::vector<Personne*> _candidats;
    std::unordered_map<int, std::size_t> _ligne_moyenne;
    bool _matrice_perimee = true;
    std::vector<std::string> _ignores;

    // Saves write their snapshots in the order they were taken: an older copy that reaches
    // the disk after a newer one is dropped (never taken while the gallery lock is held).
    std::mutex _verrou_ecriture;
    std::uint64_t _generation_copiee = 0;
    std::uint64_t _generation_ecrite = 0;
};

}  // namespace vistrel::vision
