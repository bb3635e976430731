/*
 * Brings up a private D-Bus bus and an avahi-daemon on it, then waits until the engine's own mDNS
 * check succeeds. The configuration files and the bus socket live in a temporary folder, removed
 * on destruction. A failed step does not throw: it leaves a reason in refus_, and the destructor
 * still cleans up whatever was started.
 */
#include "pairs/demon_mdns.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pairs/demons.hpp"
#include "pairs/navigateur.hpp"
#include "vistrel/video/discover/mdns.hpp"

namespace essai {

DemonMdns::DemonMdns(EspaceReseau& espace, const std::string& interface) {
    if (!programme("dbus-daemon") || !programme("avahi-daemon") || !programme("unshare")) {
        refus_ = "dbus-daemon, avahi-daemon ou unshare absent";
        return;
    }
    char modele[] = "/tmp/vistrel-mdns-XXXXXX";
    if (!::mkdtemp(modele)) {
        refus_ = "dossier temporaire impossible";
        return;
    }
    // Set only once mkdtemp has succeeded, so the destructor removes no folder but the one made
    // here.
    dossier_ = modele;
    const std::string bus = dossier_ + "/bus";
    std::ofstream(dossier_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << bus
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(dossier_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << interface
                                            << "\nenable-dbus=yes\nratelimit-interval-usec=1000000\n"
                                               "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                                               "[publish]\ndisable-publishing=yes\n[reflector]\n[rlimits]\n";
    // Set before the daemons start, since they inherit this environment, and before
    // mdns_available() is called in this process.
    bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str());
    ::mkdir("/run/avahi-daemon", 0755);
    espace.executer([&] {
        dbus_ = lancer_demon({"dbus-daemon", "--nofork", "--config-file=" + dossier_ + "/bus.conf"});
        // avahi-daemon needs the bus when it starts, so wait up to 2 s (200 × 10 ms) for its
        // socket to appear.
        for (int i = 0; i < 200 && !std::filesystem::exists(bus); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // unshare and sh each replace themselves by exec, so avahi_ is the pid of avahi-daemon
        // itself and the destructor's signal reaches it. The mkdir above provides the mount point
        // for the tmpfs.
        avahi_ = lancer_demon({"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot "
                         "--no-rlimits --no-proc-title -f '" +
                             dossier_ + "/avahi.conf'"});
    });
    // At least 15 s of attempts; returning from here leaves refus_ empty, which means success.
    for (int i = 0; i < 1500; ++i) {
        if (vistrel::video::mdns_available()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    refus_ = "avahi-daemon ne répond pas sur le bus de test";
}

DemonMdns::~DemonMdns() {
    // The bus goes last because avahi-daemon is its client. A pid still at -1 is ignored.
    arreter_demon(avahi_);
    arreter_demon(dbus_);
    if (!dossier_.empty()) {
        // With an error code remove_all reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dossier_, ec);
    }
}

}  // namespace essai
