/*
 * Plays the answering side of WS-Discovery over UDP. The constructor opens one socket joined to
 * the multicast group for Probes and another bound to the camera's own address for answers, then
 * starts a thread. That thread stores each Probe, schedules its answers and asks the callback for
 * them one by one until it returns none. The list of Probes is shared with the test under a mutex,
 * while the schedule belongs to the thread alone. Destruction raises a flag, joins the thread and
 * only then closes the sockets.
 */
#include "pairs/camera_ws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace essai {

namespace {

// Gives the text between the first `debut` and the next `fin` after it, or an empty string when
// either is absent. With "<a>" and "</a>", "x<a>12</a>" gives "12".
std::string entre(const std::string& s, const std::string& debut, const std::string& fin) {
    const auto i = s.find(debut);
    if (i == std::string::npos) return {};
    const auto j = s.find(fin, i + debut.size());
    return j == std::string::npos ? std::string() : s.substr(i + debut.size(), j - i - debut.size());
}

}  // namespace

CameraWs::CameraWs(const std::string& adresse, Reponse reponse, double periode_s)
    : reponse_(std::move(reponse)), periode_(periode_s) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int un = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    // Binding to the group address rather than to any address keeps unicast datagrams sent to port
    // 3702 out of this socket. SO_REUSEADDR, set before bind, lets several cameras hold the same
    // address and port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    ::inet_pton(AF_INET, "239.255.255.250", &a.sin_addr);
    ip_mreq groupe{};
    groupe.imr_multiaddr = a.sin_addr;
    ::inet_pton(AF_INET, adresse.c_str(), &groupe.imr_interface);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &groupe, sizeof groupe) != 0) {
        ::close(fd_);
        // A constructor that throws gets no destructor call, so each failure path closes by hand
        // the sockets opened so far.
        throw std::runtime_error("groupe WS-Discovery impossible sur " + adresse);
    }
    // Answers leave from the camera's own address, as a camera's do (several simulated cameras
    // share one interface, whose first address the system would otherwise choose).
    envoi_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one: answers carry the camera's address
    // but do not come from port 3702.
    sockaddr_in propre{};
    propre.sin_family = AF_INET;
    propre.sin_addr = groupe.imr_interface;
    if (::bind(envoi_, reinterpret_cast<sockaddr*>(&propre), sizeof propre) != 0) {
        ::close(envoi_);
        ::close(fd_);
        throw std::runtime_error("envoi WS-Discovery impossible depuis " + adresse);
    }
    // Started last, once both sockets are ready. It is also done in the body because m_ and
    // sondes_ are declared after fil_, so an initializer would start the thread before they exist.
    fil_ = std::thread([this] { boucle(); });
}

CameraWs::~CameraWs() {
    fin_ = true;
    fil_.join();
    ::close(fd_);
    ::close(envoi_);
}

std::vector<std::string> CameraWs::sondes() const {
    std::lock_guard l(m_);
    return sondes_;
}

// Each pass waits up to 10 ms for one Probe, then goes through the pending answers. Several Probes
// can be pending together, each with its own sender, id and counter. The callback runs on this
// thread without m_ held, so it may call sondes().
void CameraWs::boucle() {
    struct Envoi {
        sockaddr_in vers;
        std::string id;
        int n = 0;
        double quand = 0;
    };
    const auto maintenant = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    std::vector<Envoi> envois;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no Probe is cut short.
    std::string tampon(65536, '\0');
    while (!fin_) {
        // The timeout bounds both the delay before fin_ is seen and the lateness of a scheduled
        // answer when no datagram arrives.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            Envoi e{};
            socklen_t l = sizeof e.vers;
            const ssize_t n = ::recvfrom(fd_, tampon.data(), tampon.size(), 0, reinterpret_cast<sockaddr*>(&e.vers), &l);
            if (n > 0) {
                const std::string sonde(tampon.data(), static_cast<std::size_t>(n));
                {
                    std::lock_guard lk(m_);
                    sondes_.push_back(sonde);
                }
                // The prefix is matched literally: a Probe that writes its MessageID under another
                // prefix is still kept and answered, with an empty id.
                e.id = entre(sonde, "<w:MessageID>", "</w:MessageID>");
                // Due at once, so the first answer is asked for in this same pass.
                e.quand = maintenant();
                envois.push_back(e);
            }
        }
        std::vector<Envoi> restants;
        for (auto& e : envois) {
            if (maintenant() < e.quand) {
                restants.push_back(e);
                continue;
            }
            const auto r = reponse_(e.n, e.id);
            // Without a value the entry is not carried over to `restants`, which ends the answers
            // to this Probe.
            if (!r) continue;
            ::sendto(envoi_, r->data(), r->size(), 0, reinterpret_cast<const sockaddr*>(&e.vers), sizeof e.vers);
            ++e.n;
            // Counted from the previous due time, not from now, so lateness does not add up: a
            // Probe read at 10.0 with a period of 0.5 is due at 10.0, 10.5 and 11.0. With a period
            // of 0 one answer leaves per pass.
            e.quand += periode_;
            restants.push_back(e);
        }
        envois = std::move(restants);
    }
}

// The arguments are inserted as they are, so they must already be valid XML text. Any `forme`
// other than 0 gives the second form.
std::string CameraWs::probe_matches(int forme, const std::string& relates_to, const std::string& xaddrs,
                                    const std::string& scopes) {
    if (forme == 0)
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
               "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
               "xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\">"
               "<SOAP-ENV:Header><wsa:MessageID>uuid:1419d68a-1dd2-11b2-a105-f0f0f0f0f0f0</wsa:MessageID>"
               "<wsa:RelatesTo>" + relates_to + "</wsa:RelatesTo>"
               "<wsa:To SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
               "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
               "</SOAP-ENV:Header><SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
               "<wsa:EndpointReference><wsa:Address>urn:uuid:1419d68a-1dd2-11b2-a105-f0f0f0f0f0f0</wsa:Address></wsa:EndpointReference>"
               "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
               "<wsdd:XAddrs>" + xaddrs + "</wsdd:XAddrs>"
               "<wsdd:Scopes>" + scopes + "</wsdd:Scopes>"
               "<wsdd:MetadataVersion>10</wsdd:MetadataVersion>"
               "</wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // Here the scopes are surrounded by line breaks and spaces, which a reader has to trim, and
    // Types names printer types instead of NetworkVideoTransmitter.
    return "<s:Envelope xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
           "    xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
           "    xmlns:i=\"http://printer.example.org/2003/imaging\"\n"
           "    xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
           "  <s:Header>\n"
           "    <a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>\n"
           "    <a:MessageID>uuid:e32e6863-ea5e-4ee4-997e-69539d1ff2cc</a:MessageID>\n"
           "    <a:RelatesTo>" + relates_to + "</a:RelatesTo>\n"
           "    <a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>\n"
           "    <d:AppSequence InstanceId=\"1077004800\" MessageNumber=\"2\" />\n"
           "  </s:Header>\n"
           "  <s:Body>\n"
           "    <d:ProbeMatches>\n"
           "      <d:ProbeMatch>\n"
           "        <a:EndpointReference><a:Address>uuid:98190dc2-0890-4ef8-ac9a-5940995e6119</a:Address></a:EndpointReference>\n"
           "        <d:Types>i:PrintBasic i:PrintAdvanced</d:Types>\n"
           "        <d:Scopes>\n          " + scopes + "\n        </d:Scopes>\n"
           "        <d:XAddrs>" + xaddrs + "</d:XAddrs>\n"
           "        <d:MetadataVersion>75965</d:MetadataVersion>\n"
           "      </d:ProbeMatch>\n"
           "    </d:ProbeMatches>\n"
           "  </s:Body>\n"
           "</s:Envelope>";
}

}  // namespace essai
