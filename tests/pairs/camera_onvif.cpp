#include "pairs/camera_onvif.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/ptz/soap.hpp"

namespace essai {

namespace {

std::string premier(const std::string& texte, const char* motif) {
    vistrel::Regex r(motif, vistrel::Regex::POINT_TOUT);
    auto m = r.premier(texte);
    return m ? (*m)[1] : std::string();
}

double attribut(const std::string& texte, const char* element, const char* nom, double defaut) {
    vistrel::Regex r(std::string("<[^>]*") + element + "[^>]*\\b" + nom + "=\"([^\"]+)\"");
    auto m = r.premier(texte);
    return m ? std::stod((*m)[1]) : defaut;
}

double borner(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

}  // namespace

std::string enveloppe_reponse(const std::string& corps) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
           "xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Body>" +
           corps + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string corps_faute(const std::string& texte) {
    return "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
           "<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
           "<SOAP-ENV:Text xml:lang=\"fr\">" +
           texte + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>";
}

CameraOnvif::CameraOnvif(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {
    ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int un = 1;
    ::setsockopt(ecoute_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ecoute_, 16);
    socklen_t l = sizeof a;
    ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    depuis_ = vistrel::monotone_s();
    fil_ = std::thread([this] { ecouter(); });
}

CameraOnvif::~CameraOnvif() {
    fin_.store(true);
    refuser();
    if (fil_.joinable()) fil_.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard l(m_);
        clients.swap(clients_);
    }
    for (auto& t : clients)
        if (t.joinable()) t.join();
}

std::string CameraOnvif::adresse() const { return "http://127.0.0.1:" + std::to_string(port_) + "/onvif/device_service"; }

void CameraOnvif::profils(std::vector<std::string> tokens) {
    std::lock_guard l(m_);
    profils_ = std::move(tokens);
}

void CameraOnvif::fautes(int n, int statut, std::string texte) {
    std::lock_guard l(m_);
    fautes_restantes_ = n;
    statut_faute_ = statut;
    texte_faute_ = std::move(texte);
}

void CameraOnvif::ralentir(double secondes) {
    std::lock_guard l(m_);
    lenteur_ = secondes;
}

void CameraOnvif::refuser() {
    int fd = -1;
    {
        std::lock_guard l(m_);
        std::swap(fd, ecoute_);
    }
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

void CameraOnvif::ajouter_operation(const std::string& operation,
                                    std::function<ReponseOnvif(const RequeteOnvif&)> traitement) {
    std::lock_guard l(m_);
    operations_[operation] = std::move(traitement);
}

std::vector<RequeteOnvif> CameraOnvif::requetes() const {
    std::lock_guard l(m_);
    return requetes_;
}

std::vector<std::string> CameraOnvif::operations() const {
    std::lock_guard l(m_);
    std::vector<std::string> v;
    for (auto& r : requetes_) v.push_back(r.operation);
    return v;
}

void CameraOnvif::integrer() {
    const double maintenant = vistrel::monotone_s();
    const double dt = maintenant - depuis_;
    depuis_ = maintenant;
    for (int i = 0; i < 3; ++i) pos_[i] += vit_[i] * dt * 0.5;
    pos_[0] = borner(pos_[0], -1, 1);
    pos_[1] = borner(pos_[1], -1, 1);
    pos_[2] = borner(pos_[2], 0, 1);
}

std::vector<double> CameraOnvif::position() {
    std::lock_guard l(m_);
    integrer();
    return {pos_[0], pos_[1], pos_[2]};
}

void CameraOnvif::ecouter() {
    for (;;) {
        int ecoute;
        {
            std::lock_guard l(m_);
            ecoute = ecoute_;
        }
        if (ecoute < 0 || fin_.load()) return;
        pollfd p{ecoute, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard l(m_);
        clients_.emplace_back([this, fd] { servir(fd); });
    }
}

bool CameraOnvif::verifier(const std::string& corps) const {
    if (username_.empty()) return true;
    const std::string user = premier(corps, "<Username>(.*?)</Username>");
    const std::string digest = premier(corps, "<Password[^>]*>(.*?)</Password>");
    const std::string nonce = premier(corps, "<Nonce[^>]*>(.*?)</Nonce>");
    const std::string created = premier(corps, "<Created[^>]*>(.*?)</Created>");
    if (user != username_ || digest.empty()) return false;
    return vistrel::ptz::password_digest(vistrel::ptz::base64_decoder(nonce), created, password_) == digest;
}

ReponseOnvif CameraOnvif::traiter(const RequeteOnvif& r) {
    std::unique_lock l(m_);
    if (fautes_restantes_ > 0) {
        --fautes_restantes_;
        return {statut_faute_, corps_faute(texte_faute_)};
    }
    if (!r.authentifiee) return {400, corps_faute("Authentification refusée")};
    if (auto it = operations_.find(r.operation); it != operations_.end()) {
        auto f = it->second;
        l.unlock();
        return f(r);
    }
    const std::string& c = r.corps;
    if (r.operation == "GetProfiles") {
        std::string profils;
        for (auto& t : profils_) profils += "<trt:Profiles token=\"" + t + "\" fixed=\"true\"><tt:Name>" + t + "</tt:Name></trt:Profiles>";
        return {200, "<trt:GetProfilesResponse>" + profils + "</trt:GetProfilesResponse>"};
    }
    if (r.operation == "ContinuousMove") {
        integrer();
        vit_[0] = attribut(c, "PanTilt", "x", 0);
        vit_[1] = attribut(c, "PanTilt", "y", 0);
        vit_[2] = attribut(c, "Zoom", "x", 0);
        return {200, "<tptz:ContinuousMoveResponse/>"};
    }
    if (r.operation == "Stop") {
        integrer();
        if (c.find("<tptz:PanTilt>true") != std::string::npos) vit_[0] = vit_[1] = 0;
        if (c.find("<tptz:Zoom>true") != std::string::npos) vit_[2] = 0;
        return {200, "<tptz:StopResponse/>"};
    }
    if (r.operation == "AbsoluteMove") {
        integrer();
        const std::string position = premier(c, "<tptz:Position>(.*?)</tptz:Position>");
        pos_[0] = attribut(position, "PanTilt", "x", pos_[0]);
        pos_[1] = attribut(position, "PanTilt", "y", pos_[1]);
        pos_[2] = attribut(position, "Zoom", "x", pos_[2]);
        vit_[0] = vit_[1] = vit_[2] = 0;
        return {200, "<tptz:AbsoluteMoveResponse/>"};
    }
    if (r.operation == "GetStatus") {
        integrer();
        const bool bouge_pt = vit_[0] != 0 || vit_[1] != 0;
        const bool bouge_z = vit_[2] != 0;
        char t[512];
        std::snprintf(t, sizeof t,
                      "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"%.6f\" y=\"%.6f\" "
                      "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/><tt:Zoom x=\"%.6f\" "
                      "space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"/></tt:Position>"
                      "<tt:MoveStatus><tt:PanTilt>%s</tt:PanTilt><tt:Zoom>%s</tt:Zoom></tt:MoveStatus>"
                      "</tptz:PTZStatus></tptz:GetStatusResponse>",
                      pos_[0], pos_[1], pos_[2], bouge_pt ? "MOVING" : "IDLE", bouge_z ? "MOVING" : "IDLE");
        return {200, t};
    }
    return {500, corps_faute("Opération inconnue : " + r.operation)};
}

void CameraOnvif::servir(int fd) {
    std::string recu;
    char tampon[8192];
    std::size_t fin_entetes = std::string::npos;
    std::size_t longueur = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t l = ::read(fd, tampon, sizeof tampon);
        if (l <= 0) break;
        recu.append(tampon, static_cast<std::size_t>(l));
        if (fin_entetes == std::string::npos) {
            fin_entetes = recu.find("\r\n\r\n");
            if (fin_entetes != std::string::npos) {
                vistrel::Regex cl(R"((?i)content-length:\s*(\d+))");
                auto m = cl.premier(recu.substr(0, fin_entetes));
                longueur = m ? std::stoul((*m)[1]) : 0;
            }
        }
        if (fin_entetes != std::string::npos && recu.size() >= fin_entetes + 4 + longueur) break;
    }
    if (fin_entetes != std::string::npos) {
        // A request is in flight from its arrival to its reply: a client that has its reply may
        // send the next one while this thread is still closing the connection.
        const int n = en_cours_.fetch_add(1) + 1;
        for (int m = max_simultanees_.load(); n > m && !max_simultanees_.compare_exchange_weak(m, n);) {
        }
        RequeteOnvif r;
        const std::string ligne = recu.substr(0, recu.find("\r\n"));
        r.chemin = premier(ligne, R"(^POST (\S+))");
        r.corps = recu.substr(fin_entetes + 4);
        r.operation = premier(r.corps, R"(<s:Body><\w+:(\w+))");
        r.authentifiee = verifier(r.corps);
        double lenteur;
        {
            std::lock_guard l(m_);
            requetes_.push_back(r);
            lenteur = lenteur_;
        }
        if (lenteur > 0) std::this_thread::sleep_for(std::chrono::duration<double>(lenteur));
        ReponseOnvif rep = traiter(r);
        const std::string corps = enveloppe_reponse(rep.corps);
        const std::string texte = "HTTP/1.1 " + std::to_string(rep.statut) + (rep.statut == 200 ? " OK" : " Error") +
                                  "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(corps.size()) + "\r\nConnection: close\r\n\r\n" + corps;
        en_cours_.fetch_sub(1);
        ssize_t w = ::write(fd, texte.data(), texte.size());
        (void)w;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace essai
