#include "pairs/trousseau.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "pairs/demons.hpp"
#include "pairs/navigateur.hpp"

#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
#define ESSAI_GIO 1
#endif

extern char** environ;

namespace essai {

namespace {


// The parent's environment with `remplacees` ("NOM=valeur") put in place of their names.
std::vector<std::string> environnement(const std::vector<std::string>& remplacees) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        const std::string nom = v.substr(0, v.find('='));
        bool remplacee = false;
        for (const auto& r : remplacees) remplacee = remplacee || r.substr(0, r.find('=')) == nom;
        if (!remplacee) env.push_back(v);
    }
    env.insert(env.end(), remplacees.begin(), remplacees.end());
    return env;
}

#ifdef ESSAI_GIO
// Whether the keyring on the bus at `adresse` has a default collection, asked on a connection
// of its own so that the process's shared session connection is not made before the test's.
bool collection_par_defaut(const std::string& adresse) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        adresse.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
        g_clear_error(&err);
        return false;
    }
    bool oui = false;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "ReadAlias",
                                              g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
    if (r) {
        const gchar* chemin = nullptr;
        g_variant_get(r, "(&o)", &chemin);
        oui = chemin && std::strcmp(chemin, "/") != 0;
        g_variant_unref(r);
    }
    g_clear_error(&err);
    g_object_unref(c);
    return oui;
}
#endif

}  // namespace

TrousseauSession::TrousseauSession() {
#ifndef ESSAI_GIO
    refus_ = "bibliothèque GIO absente";
    return;
#else
    if (!programme("dbus-daemon") || !programme("gnome-keyring-daemon")) {
        refus_ = "dbus-daemon ou gnome-keyring-daemon absent (paquets dbus-daemon, gnome-keyring)";
        return;
    }
    char modele[] = "/tmp/vistrel-trousseau-XXXXXX";
    if (!::mkdtemp(modele)) {
        refus_ = "dossier temporaire impossible";
        return;
    }
    dossier_ = modele;
    for (const char* d : {"/run", "/donnees", "/config", "/cache"}) ::mkdir((dossier_ + d).c_str(), 0700);
    const std::string adresse = "unix:path=" + dossier_ + "/bus";
    // The daemons live in the temporary home: one the bus would start itself gets it too.
    const auto env = environnement({"HOME=" + dossier_, "XDG_RUNTIME_DIR=" + dossier_ + "/run",
                                    "XDG_DATA_HOME=" + dossier_ + "/donnees",
                                    "XDG_CONFIG_HOME=" + dossier_ + "/config", "XDG_CACHE_HOME=" + dossier_ + "/cache",
                                    "DBUS_SESSION_BUS_ADDRESS=" + adresse});
    dbus_ = lancer_demon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + adresse}, env);
    for (int i = 0; i < 500 && !std::filesystem::exists(dossier_ + "/bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (dbus_ <= 0 || !std::filesystem::exists(dossier_ + "/bus")) {
        refus_ = "dbus-daemon ne démarre pas";
        return;
    }
    // The password on standard input creates the login keyring and leaves it unlocked.
    trousseau_ = lancer_demon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                        std::string("essai"));
    for (int i = 0; i < 1000; ++i) {
        if (collection_par_defaut(adresse)) {
            bus_.emplace("DBUS_SESSION_BUS_ADDRESS", adresse.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    refus_ = "gnome-keyring-daemon ne répond pas sur le bus de test";
#endif
}

TrousseauSession::~TrousseauSession() {
    bus_.reset();
    arreter_demon(trousseau_);
    arreter_demon(dbus_);
    if (!dossier_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dossier_, ec);
    }
}

}  // namespace essai
