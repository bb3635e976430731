#include "vistrel/ptz/onvif_soap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"

using namespace vistrel;
using namespace vistrel::ptz;
using essai::CameraOnvif;

namespace {

std::shared_ptr<OnvifSoapBackend> backend(const CameraOnvif& cam, std::string token = "Profile_1", bool invert = false,
                                          double timeout = 2.0) {
    ParametresOnvif p = cam.parametres();
    p.profile_token = std::move(token);
    p.timeout = timeout;
    p.invert_tilt = invert;
    return OnvifSoapBackend::creer(p);
}

// The bodies the camera received, from its n-th request on.
std::vector<std::string> corps_depuis(const CameraOnvif& cam, std::size_t n) {
    std::vector<std::string> v;
    auto r = cam.requetes();
    for (std::size_t i = n; i < r.size(); ++i) {
        auto debut = r[i].corps.find("<s:Body>") + 8;
        v.push_back(r[i].corps.substr(debut, r[i].corps.find("</s:Body>") - debut));
    }
    return v;
}

std::string arret(bool pt, bool z) {
    return std::string("<tptz:Stop><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:PanTilt>") + (pt ? "true" : "false") +
           "</tptz:PanTilt><tptz:Zoom>" + (z ? "true" : "false") + "</tptz:Zoom></tptz:Stop>";
}

std::string continu(const char* x, const char* y, const char* z) {
    return std::string("<tptz:ContinuousMove><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x=\"") +
           x + "\" y=\"" + y + "\"/><tt:Zoom x=\"" + z + "\"/></tptz:Velocity></tptz:ContinuousMove>";
}

}  // namespace

TEST(OnvifAdresses, DeviceEtServices) {
    EXPECT_EQ(adresse_device("H", 2000), "http://H:2000/onvif/device_service");
    EXPECT_EQ(adresse_device("H", 2000, "http://x/autre"), "http://x/autre");
    CameraOnvif cam;
    auto b = backend(cam);
    EXPECT_EQ(b->ptz_url(), "http://127.0.0.1:" + std::to_string(cam.port()) + "/onvif/ptz_service");
    EXPECT_EQ(b->media_url(), "http://127.0.0.1:" + std::to_string(cam.port()) + "/onvif/media_service");
    struct Cas {
        const char* service;
        const char* chemin;
    };
    std::size_t n = 0;
    for (auto c : {Cas{"device", "/onvif/device_service"}, Cas{"media", "/onvif/media_service"},
                   Cas{"imaging", "/onvif/imaging_service"}, Cas{"ptz", "/onvif/ptz_service"},
                   Cas{"Device", "/onvif/ptz_service"}, Cas{"events", "/onvif/ptz_service"}}) {
        b->lire_service(c.service, "<tds:GetDeviceInformation/>");
        ASSERT_EQ(cam.requetes().size(), ++n);
        EXPECT_EQ(cam.requetes().back().chemin, c.chemin) << c.service;
    }
    ParametresOnvif p;
    p.host = "127.0.0.1";
    p.onvif_url = "http://127.0.0.1:1/unique";
    auto u = OnvifSoapBackend::creer(p);
    EXPECT_EQ(u->ptz_url(), "http://127.0.0.1:1/unique");
    EXPECT_EQ(u->media_url(), "http://127.0.0.1:1/unique");
}

TEST(OnvifRegistre, ReferencesFaibles) {
    CameraOnvif cam;
    auto a = backend(cam);
    const std::string cle = a->device_url();
    EXPECT_EQ(backend_pour(cle, "admin"), a);
    auto b = backend(cam);
    EXPECT_EQ(backend_pour(cle, "admin"), b) << "le second remplace le premier";
    EXPECT_EQ(backend_pour(cle, "autre"), nullptr);
    b->close();
    EXPECT_EQ(backend_pour(cle, "admin"), b) << "fermé, il reste le transport de la caméra";
    b.reset();
    EXPECT_EQ(backend_pour(cle, "admin"), nullptr);
}

TEST(OnvifConnexion, JetonConfigureSansCamera) {
    CameraOnvif cam;
    cam.refuser();
    auto b = backend(cam, "Profile_1", false, 0.5);
    EXPECT_NO_THROW(b->connect());
    EXPECT_EQ(b->echecs(), 1);
    EXPECT_EQ(b->echecs_suite(), 1);
    auto e = b->echanges_depuis(0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].envoye, "Stop");
    EXPECT_EQ(e[0].recu.rfind("⚠ ", 0), 0u);
}

TEST(OnvifConnexion, JetonDemandeALaCamera) {
    CameraOnvif cam;
    cam.profils({"Premier", "Second"});
    auto b = backend(cam, "");
    b->connect();
    EXPECT_EQ(b->profile_token(), "Premier");
    EXPECT_EQ(cam.operations(), (std::vector<std::string>{"GetProfiles", "Stop"}));
    cam.profils({});
    auto c = backend(cam, "");
    try {
        c->connect();
        ADD_FAILURE();
    } catch (const ErreurConnexion& e) {
        EXPECT_STREQ(e.what(), "la caméra n'annonce aucun profil média");
    }
    EXPECT_EQ(c->profile_token(), "");
    auto lectures = c->echanges_depuis(0, true);
    ASSERT_FALSE(lectures.empty());
    EXPECT_EQ(lectures[0].envoye, "Profils");
    EXPECT_TRUE(lectures[0].lecture);
}

TEST(OnvifEchange, VerdictsDesFautes) {
    CameraOnvif cam;
    auto b = backend(cam);
    struct Cas {
        std::string texte;
        std::string verdict;
    };
    for (auto& c : {Cas{"   refusé   ", "⚠ refusé"}, Cas{std::string(100, 'x'), "⚠ " + std::string(80, 'x')}}) {
        cam.fautes(1, 200, c.texte);
        const std::string rep = b->envoyer_service("ptz", "<tptz:Stop/>");
        EXPECT_NE(rep.find("Fault"), std::string::npos);
        EXPECT_EQ(b->echanges_depuis(b->echange_seq() - 1).back().recu, c.verdict);
        EXPECT_EQ(b->echecs_suite(), 0);
    }
    cam.ajouter_operation("Stop", [](const essai::RequeteOnvif&) { return essai::ReponseOnvif{200, "<Fault/>"}; });
    b->envoyer_service("ptz", "<tptz:Stop/>");
    EXPECT_EQ(b->echanges_depuis(b->echange_seq() - 1).back().recu, "OK");
}

TEST(OnvifEchange, EchecsAvaleesOuLevees) {
    CameraOnvif cam;
    auto b = backend(cam);
    cam.fautes(2, 500, "panne");
    EXPECT_EQ(b->envoyer_service("ptz", "<tptz:Stop/>", true), "");
    EXPECT_EQ(b->echecs(), 1);
    EXPECT_EQ(b->derniere_erreur(), "HTTP Error 500");
    EXPECT_THROW(b->envoyer_service("ptz", "<tptz:Stop/>"), ErreurOS);
    EXPECT_EQ(b->echecs(), 2);
    EXPECT_EQ(b->echecs_suite(), 2);
    b->envoyer_service("ptz", "<tptz:Stop/>");
    EXPECT_EQ(b->echecs_suite(), 0);
    EXPECT_EQ(b->derniere_erreur(), std::nullopt);
    cam.refuser();
    EXPECT_THROW(b->envoyer_service("ptz", "<tptz:Stop/>"), ErreurConnexion);
}

TEST(OnvifEchange, ServicesSansMoteursHorsDesComptes) {
    // A camera without an imaging service nor an encoder setting, as many are: those requests
    // fail while its motors answer.
    CameraOnvif cam;
    const auto refus = [](const essai::RequeteOnvif&) {
        return essai::ReponseOnvif{500, essai::corps_faute("Optional Action Not Implemented", "SOAP-ENV:Receiver",
                                                          "ter:ActionNotSupported")};
    };
    cam.ajouter_operation("GetImagingSettings", refus);
    cam.ajouter_operation("SetImagingSettings", refus);
    cam.ajouter_operation("GetVideoEncoderConfigurations", refus);
    cam.ajouter_operation("GetDeviceInformation", refus);
    auto b = backend(cam);
    EXPECT_EQ(b->lire_service("imaging", "<timg:GetImagingSettings/>"), "");
    EXPECT_EQ(b->lire_service("media", "<trt:GetVideoEncoderConfigurations/>"), "");
    EXPECT_EQ(b->lire_service("device", "<tds:GetDeviceInformation/>"), "");
    EXPECT_THROW(b->envoyer_service("imaging", "<timg:SetImagingSettings/>"), ErreurOS);
    EXPECT_EQ(b->echecs(), 0);
    EXPECT_EQ(b->echecs_suite(), 0);
    EXPECT_EQ(b->derniere_erreur(), std::nullopt);
    // Each exchange is still in the camera's trace, with its failure.
    const auto lectures = b->echanges_depuis(0, true);
    ASSERT_GE(lectures.size(), 4u);
    EXPECT_EQ(lectures.back().recu.rfind("⚠ ", 0), 0u);

    // Motors that fail are not said to answer again by another service's answer.
    cam.ajouter_operation("GetImagingSettings", [](const essai::RequeteOnvif&) {
        return essai::ReponseOnvif{200, "<timg:GetImagingSettingsResponse/>"};
    });
    cam.fautes(1, 500, "panne");
    EXPECT_EQ(b->move(0.3, 0.0), false);
    EXPECT_EQ(b->echecs_suite(), 1);
    EXPECT_NE(b->lire_service("imaging", "<timg:GetImagingSettings/>"), "");
    EXPECT_EQ(b->echecs_suite(), 1);
    EXPECT_EQ(b->derniere_erreur(), "HTTP Error 500");
    EXPECT_EQ(b->move(0.3, 0.0), true);
    EXPECT_EQ(b->echecs_suite(), 0);
    EXPECT_EQ(b->echecs(), 1);
}

TEST(OnvifEchange, DelaiDepasse) {
    CameraOnvif cam;
    cam.ralentir(1.0);
    auto b = backend(cam, "Profile_1", false, 0.2);
    EXPECT_EQ(b->move(0.5, 0), false);
    EXPECT_EQ(b->echecs(), 1);
    ASSERT_TRUE(b->derniere_erreur());
    EXPECT_NE(b->derniere_erreur()->find("délai"), std::string::npos) << *b->derniere_erreur();
    EXPECT_EQ(b->last_move(), std::nullopt) << "un ordre perdu ne change pas le cache";
}

TEST(OnvifEchange, LibellesEtLectures) {
    struct Cas {
        std::string corps;
        std::string libelle;
        bool lecture;
    };
    const Cas cas[] = {
        {continu("0.500", "-0.250", "0.000"), "Move p+0.50 t-0.25 z+0.00", false},
        {arret(true, true), "Stop", false},
        {"<trt:GetProfiles/>", "Profils", true},
        {"<tptz:GetStatus><tptz:ProfileToken>x</tptz:ProfileToken></tptz:GetStatus>", "Status", true},
        {"sans élément", "requête", false},
        {"<tt:PanTilt x=\"0.5\" y=\"-1\"/>", "PanTilt p+0.50 t-1.00", false},
        {"<tds:GetCapabilities/>", "Capacités", true},
    };
    for (auto& c : cas) {
        EXPECT_EQ(OnvifSoapBackend::_libelle(c.corps), c.libelle) << c.corps;
        EXPECT_EQ(_est_lecture(c.corps), c.lecture) << c.corps;
    }
}

TEST(OnvifMouvement, DeduplicationEtArretsDeGroupe) {
    CameraOnvif cam;
    auto b = backend(cam);
    // Empty cache: move(0, 0) stops both groups, then is deduplicated.
    EXPECT_EQ(b->move(0, 0), true);
    EXPECT_EQ(corps_depuis(cam, 0), (std::vector<std::string>{arret(true, true)}));
    EXPECT_EQ(b->move(0, 0), true);
    EXPECT_EQ(cam.requetes().size(), 1u);
    EXPECT_EQ(b->echanges_depuis(0).back().recu, "rien (dédupliqué)");
    EXPECT_EQ(b->echanges_depuis(0).back().envoye, "Move p+0.00 t+0.00 z+0.00");

    EXPECT_EQ(b->move(0.3, 0.1), true);
    auto n = cam.requetes().size();
    EXPECT_EQ(b->move(0.3004, 0.1), true);
    EXPECT_EQ(cam.requetes().size(), n) << "0.300 à trois décimales";
    EXPECT_EQ(b->move(0.3006, 0.1), true);
    EXPECT_EQ(corps_depuis(cam, n), (std::vector<std::string>{continu("0.301", "0.100", "0.000")}));
    n = cam.requetes().size();
    EXPECT_EQ(b->move(0.3, 0.1), true);
    EXPECT_EQ(b->zoom(0.5), true);
    EXPECT_EQ(corps_depuis(cam, n + 1), (std::vector<std::string>{continu("0.300", "0.100", "0.500")}));
    n = cam.requetes().size();
    EXPECT_EQ(b->move(0, 0), true);
    EXPECT_EQ(corps_depuis(cam, n), (std::vector<std::string>{arret(true, false)}));
    EXPECT_EQ(b->last_move(), (std::array<double, 3>{0.0, 0.0, 0.5}));
    b->move(0.3, 0.1);
    n = cam.requetes().size();
    EXPECT_EQ(b->move_all(0.2, 0.1, 0), true);
    EXPECT_EQ(corps_depuis(cam, n), (std::vector<std::string>{arret(false, true), continu("0.200", "0.100", "0.000")}));
    EXPECT_EQ(b->last_move(), (std::array<double, 3>{0.2, 0.1, 0.0}));
}

TEST(OnvifMouvement, FauteEtInversion) {
    CameraOnvif cam;
    auto b = backend(cam);
    b->move(0.3, 0.1);
    cam.fautes(1, 200, "non");
    auto n = cam.requetes().size();
    EXPECT_EQ(b->move(0.5, 0.1), false);
    EXPECT_EQ(b->move(0.5, 0.1), true) << "un ordre refusé est renvoyé";
    EXPECT_EQ(cam.requetes().size(), n + 2);
    auto inv = backend(cam, "Profile_1", true);
    n = cam.requetes().size();
    inv->move(0.1, 0.2);
    inv->move(0.1, 0.0);
    EXPECT_EQ(corps_depuis(cam, n), (std::vector<std::string>{continu("0.100", "-0.200", "0.000"), continu("0.100", "-0.000", "0.000")}));
    EXPECT_THROW(b->move(NAN, 0), ErreurValeur);
}

TEST(OnvifMouvement, DeplacementAbsolu) {
    CameraOnvif cam;
    auto b = backend(cam);
    auto n = cam.requetes().size();
    EXPECT_EQ(b->absolute_move(0.5, 0.1, std::nullopt, 0.5, std::make_pair(0.0, 0.0)), true);
    EXPECT_EQ(corps_depuis(cam, n),
              (std::vector<std::string>{"<tptz:AbsoluteMove><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:Position>"
                                        "<tt:PanTilt x=\"0.5000\" y=\"0.1000\"/></tptz:Position><tptz:Speed><tt:PanTilt "
                                        "x=\"0.50\" y=\"0.10\"/><tt:Zoom x=\"0.50\"/></tptz:Speed></tptz:AbsoluteMove>"}));
    b->move(0.2, 0);
    n = cam.requetes().size();
    EXPECT_EQ(b->absolute_move(0, 0, 1.5, 2.0), true);
    EXPECT_NE(corps_depuis(cam, n)[0].find("<tt:Zoom x=\"1.0000\"/></tptz:Position><tptz:Speed><tt:PanTilt x=\"1.00\" y=\"1.00\"/><tt:Zoom x=\"1.00\"/>"),
              std::string::npos);
    EXPECT_EQ(b->last_move(), std::nullopt);
    n = cam.requetes().size();
    b->move(0, 0);
    EXPECT_EQ(corps_depuis(cam, n), (std::vector<std::string>{arret(true, true)})) << "le cache est vide après un placement";
}

TEST(OnvifMouvement, VitessesProportionnelles) {
    using P = std::pair<double, double>;
    struct Cas {
        P depart, arrivee;
        double vitesse;
        P attendu;
    };
    for (auto& c : {Cas{{0, 0}, {0.8, 0.004}, 0.5, {0.5, 0.05}}, Cas{{0.2, 0.3}, {0.6, 0.3}, 0.5, {0.5, 0.0}},
                    Cas{{0.1, 0.1}, {0.1, 0.1}, 0.7, {0.7, 0.7}}, Cas{{0, 0}, {0.5, 0.25}, 2.0, {1.0, 0.5}},
                    Cas{{0, 0}, {0.5, 0.25}, 0.0, {0.05, 0.05}}}) {
        auto r = vitesses_proportionnelles(c.depart, c.arrivee, c.vitesse);
        EXPECT_NEAR(r.first, c.attendu.first, 1e-12);
        EXPECT_NEAR(r.second, c.attendu.second, 1e-12);
    }
}

TEST(OnvifPosition, LectureEtInversion) {
    CameraOnvif cam;
    auto b = backend(cam);
    b->absolute_move(0.25, -0.5);
    auto p = b->get_position();
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(*p->pan, 0.25);
    EXPECT_DOUBLE_EQ(*p->tilt, -0.5);
    EXPECT_EQ(p->moving, false);
    auto inv = backend(cam, "Profile_1", true);
    auto q = inv->get_position();
    EXPECT_DOUBLE_EQ(*q->tilt, 0.5);
    auto n = cam.requetes().size();
    inv->absolute_move(*q->pan, *q->tilt);
    EXPECT_NE(corps_depuis(cam, n)[0].find("y=\"-0.5000\""), std::string::npos) << "lue puis renvoyée : même place";
    EXPECT_TRUE(inv->echanges_depuis(0, true).size() > inv->echanges_depuis(0).size()) << "lectures à part";
    cam.ajouter_operation("GetStatus", [](const essai::RequeteOnvif&) {
        return essai::ReponseOnvif{200, "<tt:Position><tt:Zoom x=\"0.3\"/></tt:Position><tt:MoveStatus><tt:PanTilt>IDLE"
                                        "</tt:PanTilt><tt:Zoom>MOVING</tt:Zoom></tt:MoveStatus>"};
    });
    auto z = b->get_position();
    ASSERT_TRUE(z);
    EXPECT_FALSE(z->pan.has_value());
    EXPECT_DOUBLE_EQ(*z->zoom, 0.3);
    EXPECT_EQ(z->moving, true);
    cam.ajouter_operation("GetStatus", [](const essai::RequeteOnvif&) { return essai::ReponseOnvif{200, essai::corps_faute("x")}; });
    EXPECT_EQ(b->get_position(), std::nullopt);
}

TEST(OnvifConcurrence, UnOrdreALaFoisEtUneLectureALaFois) {
    struct Cas {
        const char* nom;
        bool lectures;
        int max;
    } cas[] = {{"ordres seuls", false, 1}, {"ordres et lectures", true, 2}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        CameraOnvif cam;
        cam.ralentir(0.02);
        auto b = backend(cam);
        std::vector<std::thread> fils;
        for (int i = 0; i < 6; ++i)
            fils.emplace_back([&b, &c, i] {
                if (c.lectures && i % 2) b->get_position();
                else b->move(0.1 * (i + 1), 0);
            });
        for (auto& f : fils) f.join();
        EXPECT_LE(cam.max_simultanees(), c.max);
        EXPECT_EQ(cam.requetes().size(), 6u);
    }
}

// A camera whose status never answers: a move and its stop reach it at once all the same, and
// the reads' failure stays said while the orders go.
TEST(OnvifConcurrence, UnStatutQuiNeRepondPasNeRetardeNiUnOrdreNiSonArret) {
    CameraOnvif cam;
    std::mutex m;
    std::condition_variable cv;
    bool lacher = false;
    std::atomic<int> tenues{0};
    cam.ajouter_operation("GetStatus", [&](const essai::RequeteOnvif&) {
        tenues.fetch_add(1);
        std::unique_lock l(m);
        cv.wait(l, [&] { return lacher; });
        return essai::ReponseOnvif{200, "<tptz:GetStatusResponse/>"};
    });
    auto relacher = [&] {
        std::lock_guard l(m);
        lacher = true;
        cv.notify_all();
    };
    auto b = backend(cam, "Profile_1", false, 3.0);
    std::atomic<bool> lue{false};
    std::thread lecture([&] {
        EXPECT_EQ(b->get_position(), std::nullopt);
        lue.store(true);
    });
    while (tenues.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // The read holds until its time-out: both orders are served meanwhile.
    std::atomic<bool> pendant_la_lecture{false};
    std::thread ordres([&] {
        EXPECT_TRUE(b->move(0.5, 0.0).value_or(false));
        EXPECT_TRUE(b->stop().value_or(false));
        pendant_la_lecture.store(!lue.load());
    });
    ordres.join();
    const auto ops = cam.operations();
    lecture.join();
    EXPECT_TRUE(pendant_la_lecture.load()) << "the orders waited for the status";
    EXPECT_NE(std::find(ops.begin(), ops.end(), "ContinuousMove"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "Stop"), ops.end());

    // The read gave up: its failure is not hidden by the orders that went.
    ASSERT_TRUE(b->derniere_erreur());
    EXPECT_EQ(*b->derniere_erreur(), "la caméra ne répond pas dans le délai (3 s)");
    EXPECT_EQ(b->echecs_suite(), 1);
    EXPECT_TRUE(b->move(0.2, 0.0).value_or(false));
    EXPECT_EQ(b->echecs_suite(), 1);
    ASSERT_TRUE(b->derniere_erreur());
    // A read that answers ends it.
    relacher();
    b->get_position();
    EXPECT_EQ(b->echecs_suite(), 0);
    EXPECT_EQ(b->derniere_erreur(), std::nullopt);
    b->stop();
}

TEST(OnvifSecret, AucunIdentifiantDansLesJournaux) {
    essai::CaptureJournal capture{{.racine_debug = true}};
    {
        CameraOnvif cam("admin", "motdepasse-secret");
        ParametresOnvif p;
        p.host = "127.0.0.1";
        p.username = "admin";
        p.password = "motdepasse-secret";
        p.onvif_url = "http://admin:motdepasse-secret@127.0.0.1:" + std::to_string(cam.port()) + "/onvif/device_service";
        p.timeout = 0.5;
        auto b = OnvifSoapBackend::creer(p);
        b->connect();
        b->move(0.2, 0.1);
        for (auto& r : cam.requetes()) EXPECT_TRUE(r.authentifiee);
        cam.refuser();
        b->move(0.4, 0.1);
        for (auto& e : b->echanges_depuis(0, true)) EXPECT_EQ(e.recu.find("motdepasse"), std::string::npos) << e.recu;
        if (auto d = b->derniere_erreur()) {
            EXPECT_EQ(d->find("motdepasse"), std::string::npos);
        }
    }
    ASSERT_FALSE(capture.vide());
    EXPECT_FALSE(capture.contient("motdepasse"));
}
