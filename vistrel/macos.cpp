#include "vistrel/macos.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::macos {

namespace {

const char* constante_de(std::string_view media) {
    if (media == "video") return "AVMediaTypeVideo";
    if (media == "audio") return "AVMediaTypeAudio";
    return nullptr;
}

std::optional<std::string> etat_de(long statut) {
    switch (statut) {
        case 0: return "non_demandee";
        case 1: return "restreinte";
        case 2: return "refusee";
        case 3: return "accordee";
        default: return std::nullopt;
    }
}

int numero_de(const std::exception& e) {
    if (auto* os = dynamic_cast<const ErreurOS*>(&e)) return os->code_errno();
    if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        const auto& cat = sys->code().category();
        if (cat == std::generic_category() || cat == std::system_category()) return sys->code().value();
    }
    return 0;
}

// The platform handles, loaded once they loaded successfully.
struct Objc {
    void* (*get_class)(const char*) = nullptr;
    void* (*sel_register)(const char*) = nullptr;
    void* (*pool_push)() = nullptr;
    void (*pool_pop)(void*) = nullptr;
    std::intptr_t (*envoyer)(void*, void*, void*) = nullptr;
    void* avfoundation = nullptr;
};

const Objc& _objc() {
    static std::atomic<const Objc*> charge{nullptr};
    if (const Objc* o = charge.load()) return *o;
    void* runtime = ::dlopen("/usr/lib/libobjc.A.dylib", RTLD_NOW | RTLD_GLOBAL);
    if (!runtime) throw ErreurOS("runtime Objective-C introuvable");
    void* av = ::dlopen("/System/Library/Frameworks/AVFoundation.framework/AVFoundation", RTLD_NOW | RTLD_GLOBAL);
    if (!av) throw ErreurOS("AVFoundation introuvable");
    auto o = std::make_unique<Objc>();
    o->get_class = reinterpret_cast<void* (*)(const char*)>(::dlsym(runtime, "objc_getClass"));
    o->sel_register = reinterpret_cast<void* (*)(const char*)>(::dlsym(runtime, "sel_registerName"));
    o->pool_push = reinterpret_cast<void* (*)()>(::dlsym(runtime, "objc_autoreleasePoolPush"));
    o->pool_pop = reinterpret_cast<void (*)(void*)>(::dlsym(runtime, "objc_autoreleasePoolPop"));
    o->envoyer = reinterpret_cast<std::intptr_t (*)(void*, void*, void*)>(::dlsym(runtime, "objc_msgSend"));
    o->avfoundation = av;
    if (!o->get_class || !o->sel_register || !o->pool_push || !o->pool_pop || !o->envoyer) {
        throw ErreurOS("runtime Objective-C incomplet");
    }
    const Objc* attendu = nullptr;
    // Two first calls may both load; one result stays (the handles are the same).
    if (charge.compare_exchange_strong(attendu, o.get())) return *o.release();
    return *attendu;
}

}  // namespace

long _statut_avfoundation(const std::string& constante) {
    const Objc& o = _objc();
    void* classe = o.get_class("AVCaptureDevice");
    void** variable = static_cast<void**>(::dlsym(o.avfoundation, constante.c_str()));
    if (!variable) throw ErreurOS("AVFoundation illisible (" + constante + ")");
    void* type_media = *variable;
    void* selecteur = o.sel_register("authorizationStatusForMediaType:");
    if (!classe || !type_media || !selecteur) throw ErreurOS("AVFoundation illisible (" + constante + ")");
    void* pool = o.pool_push();
    std::intptr_t statut = 0;
    try {
        statut = o.envoyer(classe, selecteur, type_media);
    } catch (...) {
        o.pool_pop(pool);
        throw;
    }
    o.pool_pop(pool);
    return static_cast<long>(statut);
}

Autorisations::Autorisations(Interrogation interroger, const Horloge& horloge)
    : interroger_(std::move(interroger)), horloge_(horloge) {}

std::optional<std::string> Autorisations::lire(std::string_view media) {
    const char* constante = constante_de(media);
    if (!constante) return std::nullopt;
    const double maintenant = horloge_.monotone().secondes();
    std::optional<Memo> memo;
    {
        std::lock_guard<std::mutex> l(verrou_);
        memo = media == "video" ? video_ : audio_;
    }
    if (memo) {
        const double age = maintenant - memo->t;
        if (age >= 0.0 && age < AUTORISATION_CACHE_S) return memo->etat;
    }
    std::optional<std::string> etat;
    try {
        etat = etat_de(interroger_(constante));
    } catch (...) {
        etat = std::nullopt;
    }
    std::lock_guard<std::mutex> l(verrou_);
    (media == "video" ? video_ : audio_) = Memo{maintenant, etat};
    return etat;
}

std::optional<std::string> autorisation(std::string_view media) {
    if (!EST_MAC) return std::nullopt;
    static Autorisations memo(&_statut_avfoundation, horloge_systeme());
    return memo.lire(media);
}

std::optional<int> _errno(std::exception_ptr exc) {
    // Every visited link stays owned here, so that no address is reused during the walk.
    std::vector<std::exception_ptr> vus;
    std::exception_ptr courant = std::move(exc);
    while (courant) {
        const std::exception* e = nullptr;
        try {
            std::rethrow_exception(courant);
        } catch (const std::exception& x) {
            e = &x;
        } catch (...) {
            return std::nullopt;
        }
        for (const auto& v : vus) {
            try {
                std::rethrow_exception(v);
            } catch (const std::exception& x) {
                if (&x == e) return std::nullopt;
            } catch (...) {
            }
        }
        vus.push_back(courant);
        if (const int n = numero_de(*e); n > 0) return n;
        std::exception_ptr suivant;
        if (auto* r = dynamic_cast<const AvecRaison*>(e)) suivant = r->raison_erreur();
        if (!suivant) {
            if (auto* v = dynamic_cast<const Erreur*>(e)) suivant = v->cause();
        }
        if (!suivant) {
            if (auto* n = dynamic_cast<const std::nested_exception*>(e)) suivant = n->nested_ptr();
        }
        courant = std::move(suivant);
    }
    return std::nullopt;
}

std::optional<std::string> _phrase_reseau(std::exception_ptr exc) {
    if (_errno(std::move(exc)) != EHOSTUNREACH) return std::nullopt;
    return "macOS bloque peut-être l'accès au réseau local : " + std::string(REGLAGES) + " › Réseau local › Tessarine Studio";
}

std::optional<std::string> _phrase_fichiers(std::exception_ptr exc) {
    if (_errno(std::move(exc)) != EPERM) return std::nullopt;
    return "macOS refuse l'accès à ce dossier : " + std::string(REGLAGES) + " › Fichiers et dossiers › Tessarine Studio";
}

std::string _phrase_veille(std::exception_ptr exc) {
    return "Anti-veille impossible (" + message_erreur(std::move(exc)) + ") : le Mac peut s'endormir pendant le direct";
}

std::optional<std::string> explication_veille(std::exception_ptr exc) {
    if (!EST_MAC) return std::nullopt;
    return _phrase_veille(std::move(exc));
}

std::optional<std::string> explication_reseau(std::exception_ptr exc) {
    if (!EST_MAC) return std::nullopt;
    return _phrase_reseau(std::move(exc));
}

std::optional<std::string> explication_fichiers(std::exception_ptr exc) {
    if (!EST_MAC) return std::nullopt;
    return _phrase_fichiers(std::move(exc));
}

bool _rosetta_depuis_sortie(std::string_view sortie) { return nettoyer(sortie) == "1"; }

bool sous_rosetta() {
    if (!EST_MAC) return false;
    static const bool reponse = [] {
        try {
            auto r = executer_commande({"/usr/sbin/sysctl", "-in", "sysctl.proc_translated"}, 3.0);
            if (r.delai_depasse) return false;
            return _rosetta_depuis_sortie(r.sortie);
        } catch (...) {
            return false;
        }
    }();
    return reponse;
}

std::optional<std::vector<int>> _version_depuis_texte(std::string_view texte) {
    std::vector<int> parties;
    std::size_t debut = 0;
    for (;;) {
        const std::size_t fin = texte.find('.', debut);
        const std::string_view piece = texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
        bool chiffres = !piece.empty();
        for (char c : piece) chiffres = chiffres && c >= '0' && c <= '9';
        if (chiffres) {
            if (piece.size() > 9) return std::nullopt;  // would not convert to an int
            parties.push_back(std::stoi(std::string(piece)));
        }
        if (fin == std::string_view::npos) break;
        debut = fin + 1;
    }
    if (parties.empty()) return std::nullopt;
    return parties;
}

std::optional<std::vector<int>> version_macos() {
    if (!EST_MAC) return std::nullopt;
#ifdef __APPLE__
    char tampon[64] = {};
    std::size_t taille = sizeof tampon;
    if (::sysctlbyname("kern.osproductversion", tampon, &taille, nullptr, 0) != 0) lever_errno(errno, "kern.osproductversion");
    return _version_depuis_texte(tampon);
#else
    return std::nullopt;
#endif
}

}  // namespace vistrel::macos
