/*
 * Writes an nginx configuration into the server's folder, runs nginx on it as a child process and
 * counts it as started once a TCP connection to its port succeeds. demarrer picks a port and
 * writes the file, lancer starts the child and polls it, and relancer gives the same file to
 * lancer again after arreter. A non-null enfant_ marks a server that has been started: demarrer
 * and relancer return at once on it, while arreter, geler and degeler do nothing without it.
 */
#include "pairs/serveur_rtmp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "pairs/enfant.hpp"
#include "pairs/ports.hpp"
#include "pairs/serveur_rtsp.hpp"

namespace fs = std::filesystem;

namespace essai {

namespace {

// Makes one loopback connection and drops it at once; a refusal only means that nginx is not
// listening yet, so lancer asks again.
bool accepte(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

ServeurRtmp::ServeurRtmp(std::string dossier, std::string on_publish)
    : dossier_(std::move(dossier)), on_publish_(std::move(on_publish)) {}

ServeurRtmp::~ServeurRtmp() {
    // An exception leaving a destructor would end the whole test program, so a failed stop is
    // swallowed here.
    try {
        arreter();
    } catch (...) {
    }
}

bool ServeurRtmp::disponible() { return fs::exists("/usr/sbin/nginx") && fs::exists(MODULE); }

std::string ServeurRtmp::base() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

std::string ServeurRtmp::enregistrement(const std::string& nom) const {
    return (fs::path(dossier_) / "enregistrements" / (nom + ".flv")).string();
}

void ServeurRtmp::demarrer() {
    if (enfant_) return;
    fs::create_directories(fs::path(dossier_) / "logs");
    fs::create_directories(fs::path(dossier_) / "enregistrements");
    // A free port found may be taken by another program before nginx binds it: nginx then ends,
    // and another port is tried.
    for (int essai = 0; essai < 10; ++essai) {
        // The port is part of the configuration, so each attempt with a new port rewrites the
        // file.
        port_ = port_libre();
        const std::string conf = (fs::path(dossier_) / "nginx.conf").string();
        {
            std::ofstream f(conf);
            // Run as root, nginx would hand its workers to "nobody", which cannot write here.
            const passwd* moi = ::getpwuid(::geteuid());
            f << "load_module " << MODULE << ";\n"
              << "user " << (moi ? moi->pw_name : "root") << ";\n"
              << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
              << "error_log " << dossier_ << "/logs/error.log info;\n"
              << "pid " << dossier_ << "/nginx.pid;\n"
              << "events { worker_connections 64; }\n"
              << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    chunk_size 4096;\n"
              << "    application live {\n      live on;\n      record all;\n"
              << "      record_path " << dossier_ << "/enregistrements;\n      record_unique off;\n";
            if (!on_publish_.empty()) f << "      on_publish " << on_publish_ << ";\n";
            f << "    }\n  }\n}\n";
        }
        // The block above has closed f, so the whole text is written out before nginx opens it.
        if (lancer(conf)) return;
    }
    throw std::runtime_error("nginx n'écoute pas : " + journal());
}

bool ServeurRtmp::lancer(const std::string& conf) {
    enfant_ = std::make_unique<Enfant>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dossier_, "-e", dossier_ + "/logs/error.log", "-c", conf},
        std::vector<std::string>{});
    // Until it accepts or ends (its port taken): a loaded machine may take long to start it.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(BORNE_S);
    while (std::chrono::steady_clock::now() < fin) {
        if (accepte(port_)) return true;
        if (enfant_->fin()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A null enfant_ keeps a failed start from passing for a running server.
    enfant_.reset();
    return false;
}

std::string ServeurRtmp::journal() const {
    // A log that does not exist reads as an empty string, so the exceptions built from it still
    // get their message.
    std::ifstream f(fs::path(dossier_) / "logs" / "error.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void ServeurRtmp::relancer() {
    // port_ is still 0 when demarrer has never run, and then there is no nginx.conf to reuse.
    if (enfant_ || port_ == 0) return;
    const std::string conf = (fs::path(dossier_) / "nginx.conf").string();
    // The port was just released: it may be held for a moment, and nginx ends on it.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(BORNE_S);
    while (std::chrono::steady_clock::now() < fin) {
        if (lancer(conf)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("nginx n'écoute pas de nouveau : " + journal());
}

void ServeurRtmp::arreter() {
    if (!enfant_) return;
    // A stopped process does not act on SIGQUIT until it is continued, so the wait below would run
    // against a frozen nginx. SIGQUIT asks nginx for a graceful end.
    if (gele_) degeler();
    enfant_->signal(SIGQUIT);
    enfant_->attendre(BORNE_S);
    enfant_.reset();
}

void ServeurRtmp::geler() {
    if (enfant_ && !gele_) {
        enfant_->signal(SIGSTOP);
        gele_ = true;
    }
}

void ServeurRtmp::degeler() {
    if (enfant_ && gele_) {
        enfant_->signal(SIGCONT);
        gele_ = false;
    }
}

}  // namespace essai
