/*
 * Simulates an ONVIF camera over HTTP and SOAP, so that a client can be tested against a real
 * socket. One thread accepts connections and gives each its own thread, which reads one request,
 * records it, checks its digest, waits if the test slows or holds it, gets a reply from traiter
 * and closes the connection. The test's settings, the request log and the motion state are shared
 * between these threads and the test's own under m_. Motion has no thread: integrer brings the
 * axes up to the present when they are read or about to change. Shutdown needs its order: raise
 * fin_, join the accepting thread, then join the client threads.
 */
#include "pairs/camera_onvif.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "pairs/ports.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/ptz/soap.hpp"

namespace essai {

namespace {

// Returns the first capture group of the first match, so a pattern must have one. No match and an
// empty capture both give an empty string.
std::string premier(const std::string& texte, const char* motif) {
    vistrel::Regex r(motif, vistrel::Regex::POINT_TOUT);
    auto m = r.premier(texte);
    return m ? (*m)[1] : std::string();
}

// The element name may sit anywhere inside the tag, so a namespace prefix does not matter, nor
// does the order of the attributes. With <tt:PanTilt x="0.5" y="-0.2"/>, asking for y gives -0.2.
// When no tag carries the attribute, the caller's default is returned.
double attribut(const std::string& texte, const char* element, const char* nom, double defaut) {
    vistrel::Regex r(std::string("<[^>]*") + element + "[^>]*\\b" + nom + "=\"([^\"]+)\"");
    auto m = r.premier(texte);
    return m ? std::stod((*m)[1]) : defaut;
}

double borner(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// Real monotonic time, used for arrival stamps. It does not follow the clock given to horloge(),
// which drives the motion.
double monotone() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// The body is inserted as it stands, without escaping. A body may use the prefixes declared here;
// any other must be declared by the body itself, as the tr2 form of GetProfiles does.
std::string enveloppe_reponse(const std::string& corps) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
           "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
           "xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Body>" +
           corps + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string corps_faute(const std::string& texte, const std::string& code, const std::string& sous_code) {
    return "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>" + code + "</SOAP-ENV:Value><SOAP-ENV:Subcode>"
           "<SOAP-ENV:Value>" + sous_code + "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
           "<SOAP-ENV:Text xml:lang=\"en\">" +
           texte + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>";
}

// Takes the name of the first element inside Body, without its prefix: <s:Body><tptz:Stop> gives
// "Stop". The result is empty when there is no such element, and traiter then falls through to its
// last replies.
std::string operation_de(const std::string& enveloppe) {
    return premier(enveloppe, R"(<(?:[\w.-]+:)?Body\b[^>]*>\s*<(?:[\w.-]+:)?(\w+))");
}

namespace {

// Operations a client calls before it can authenticate: the clock it needs for the digest and the
// list of services.
bool avant_authentification(const std::string& operation) {
    return operation == "GetSystemDateAndTime" || operation == "GetServices" || operation == "GetServiceCapabilities";
}

// Pads to two digits, 7 giving "07". Expects a value that is not negative.
std::string deux(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

CameraOnvif::CameraOnvif(std::string username, std::string password, std::string hote, int port)
    : username_(std::move(username)), password_(std::move(password)), hote_(std::move(hote)), port_(port) {
    // The members are used from here on because the parameters have been moved from.
    ecoute_ = ecouter_sur(hote_.c_str(), port_);
    if (ecoute_ < 0) throw std::runtime_error("caméra ONVIF simulée : écoute impossible sur " + hote_ + ":" + std::to_string(port));
    depuis_ = maintenant();
    // Started last: the thread reads members that must already be set, and a constructor that
    // throws above leaves no thread behind.
    fil_ = std::thread([this] { ecouter(); });
}

// fin_ goes up before anything else, so that the accept loop, held requests and writes in progress
// all come to an end. The accepting thread is joined before clients_ is taken, so no client thread
// can be added afterwards.
CameraOnvif::~CameraOnvif() {
    fin_.store(true);
    refuser();
    if (fil_.joinable()) fil_.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard l(m_);
        // The accepting thread may have left on fin_ without passing through its own close; the
        // socket is then still open here.
        if (ecoute_ >= 0) ::close(ecoute_);
        ecoute_ = -1;
        clients.swap(clients_);
    }
    // Joined outside the lock, because the client threads take m_ to finish their request.
    for (auto& t : clients)
        if (t.joinable()) t.join();
}

std::string CameraOnvif::adresse() const {
    return "http://" + hote_ + ":" + std::to_string(port_) + "/onvif/device_service";
}

vistrel::ptz::ParametresOnvif CameraOnvif::parametres() const {
    vistrel::ptz::ParametresOnvif p;
    p.host = hote_;
    p.port = port_;
    p.username = username_;
    p.password = password_;
    return p;
}

std::shared_ptr<vistrel::ptz::OnvifSoapBackend> CameraOnvif::backend_connecte(
    std::shared_ptr<const vistrel::Horloge> horloge) const {
    vistrel::ptz::ParametresOnvif p = parametres();
    p.latency_ms = 0.0;
    auto b = vistrel::ptz::OnvifSoapBackend::creer(p, std::move(horloge));
    b->connect();
    return b;
}

// Lets through requests that carry no Security element. One that carries it is still checked, and
// refused if its digest is wrong.
void CameraOnvif::anonyme(bool oui) {
    std::lock_guard l(m_);
    anonyme_ = oui;
}

void CameraOnvif::statut_refus(int statut) {
    std::lock_guard l(m_);
    statut_refus_ = statut;
}

// 1 gives profiles in a default namespace without prefixes, 2 gives the ver20 media form, and any
// other value gives the full ver10 form.
void CameraOnvif::forme_profils(int forme) {
    std::lock_guard l(m_);
    forme_profils_ = forme;
}

// A status other than 200 makes GetStreamUri answer a fault for this token, and the address is
// then not used. A token with no entry here gets an address built from the host and the token.
void CameraOnvif::flux(const std::string& token, std::string uri, int statut) {
    std::lock_guard l(m_);
    flux_[token] = {std::move(uri), statut};
}

// Requests are logged before they are judged, so refused ones count too. An empty name counts
// those that gave no user.
int CameraOnvif::requetes_de(const std::string& utilisateur) const {
    std::lock_guard l(m_);
    return static_cast<int>(std::count_if(requetes_.begin(), requetes_.end(),
                                          [&](const RequeteOnvif& r) { return r.utilisateur == utilisateur; }));
}

void CameraOnvif::profils(std::vector<std::string> tokens) {
    std::lock_guard l(m_);
    profils_ = std::move(tokens);
}

// The next n requests get this fault whatever their operation, ahead of authentication and of
// handlers added by the test. With n = 2 the third request is treated normally.
void CameraOnvif::fautes(int n, int statut, std::string texte) {
    std::lock_guard l(m_);
    fautes_restantes_ = n;
    statut_faute_ = statut;
    texte_faute_ = std::move(texte);
}

// Also changes the precision of the status: nine decimals in this order, six in the usual one.
void CameraOnvif::y_avant_x(bool oui) {
    std::lock_guard l(m_);
    y_avant_x_ = oui;
}

void CameraOnvif::butee_zoom(double position) {
    std::lock_guard l(m_);
    // Brings the zoom up to the present under the old stop before the new one applies. A zoom at
    // 0.8 with a new stop of 0.6 reads 0.6 at the next integration.
    integrer();
    butee_zoom_ = position;
}

void CameraOnvif::refuser_absolu(bool oui) {
    std::lock_guard l(m_);
    absolu_refuse_ = oui;
}

// The delay falls between the logging of a request and its treatment. It is slept without m_, on
// the connection's own thread, so other connections are not held up by it.
void CameraOnvif::ralentir(double secondes) {
    std::lock_guard l(m_);
    lenteur_ = secondes;
}

void CameraOnvif::tenir(const std::string& operation, bool oui) {
    {
        std::lock_guard l(m_);
        if (oui) tenues_.insert(operation);
        else tenues_.erase(operation);
    }
    // Notified after m_ is released, so that a woken thread can take it at once.
    lachee_.notify_all();
}

// The request is already in the log while it waits here, so a test can see it arrive before
// letting it go. The wait gives up m_, which leaves the camera usable meanwhile.
void CameraOnvif::attendre_lachee(const std::string& operation) {
    std::unique_lock l(m_);
    // The end is seen at the next wake: the destructor does not notify.
    while (tenues_.count(operation) && !fin_.load()) lachee_.wait_for(l, std::chrono::milliseconds(50));
}

void CameraOnvif::refuser() {
    // Shut only: the accepting thread closes it, so that its number is never handed to another
    // socket (another simulated camera's) while that thread may still accept on it.
    std::lock_guard l(m_);
    // The shutdown wakes the accepting thread from its poll; connections already accepted are
    // still served.
    if (ecoute_ >= 0 && !refuse_) ::shutdown(ecoute_, SHUT_RDWR);
    refuse_ = true;
}

// A handler takes precedence over the built-in reply of the same name. It runs on the client's
// thread without m_, so it may call the camera's methods, and may run on several threads at once.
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

// Reads horloge_, so the caller holds m_, except in the constructor where no other thread exists
// yet.
double CameraOnvif::maintenant() const { return horloge_ ? horloge_->monotone().secondes() : vistrel::monotone_s(); }

void CameraOnvif::horloge(std::shared_ptr<const vistrel::Horloge> h) {
    std::lock_guard l(m_);
    // The time elapsed so far is counted on the old clock.
    integrer();
    horloge_ = std::move(h);
    // The two clocks need not share an origin: without this restart the next step would subtract a
    // time of one from a time of the other.
    depuis_ = maintenant();
}

// The function receives the axis (0 pan, 1 tilt, 2 zoom) and the commanded speed, and returns
// units per second. It is also asked about idle axes, with speed 0. It is called with m_ held, so
// it must not call back into the camera. An empty function restores the built-in half of the
// commanded speed.
void CameraOnvif::vitesses(std::function<double(int, double)> vitesse) {
    std::lock_guard l(m_);
    integrer();
    vitesse_ = std::move(vitesse);
}

// Zero or less makes later absolute moves instantaneous. A move under way keeps the pace it was
// given.
void CameraOnvif::course_absolue(double unites_par_s) {
    std::lock_guard l(m_);
    integrer();
    course_ = std::max(0.0, unites_par_s);
}

// Advances the three axes from depuis_ to now; the caller holds m_. It must run before any change
// of speed, target, clock or limit, otherwise the new value would also apply to time already past.
void CameraOnvif::integrer() {
    const double t = maintenant();
    const double dt = t - depuis_;
    depuis_ = t;
    for (int i = 0; i < 3; ++i) {
        // A positive allure_ means an absolute move under way, which overrides the speed in vit_.
        // From 0 to a target of 0.5 at 0.25 per second, the axis is at 0.25 after one second and
        // arrives after two.
        if (allure_[i] > 0) {
            const double reste = cible_[i] - pos_[i];
            // A clock that steps back gives no movement here rather than a negative step.
            const double pas = allure_[i] * std::max(0.0, dt);
            // Landing exactly on the target avoids overshoot and clears the pace, which lets
            // GetStatus report the axis as idle.
            if (std::abs(reste) <= pas) {
                pos_[i] = cible_[i];
                allure_[i] = 0;
            } else {
                pos_[i] += reste > 0 ? pas : -pas;
            }
            continue;
        }
        // By default a commanded speed of 0.4 held for 2 s moves the axis by 0.4 * 0.5 * 2 = 0.4.
        pos_[i] += (vitesse_ ? vitesse_(i, vit_[i]) : vit_[i] * 0.5) * dt;
    }
    // Pan and tilt stay within -1 to 1, zoom between 0 and its current stop.
    pos_[0] = borner(pos_[0], -1, 1);
    pos_[1] = borner(pos_[1], -1, 1);
    pos_[2] = borner(pos_[2], 0, butee_zoom_);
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
            // This thread closes the socket itself, between two accepts, then leaves because the
            // number it copies is -1.
            if (refuse_ && ecoute_ >= 0) {
                ::close(ecoute_);
                ecoute_ = -1;
            }
            ecoute = ecoute_;
        }
        if (ecoute < 0 || fin_.load()) return;
        pollfd p{ecoute, POLLIN, 0};
        // The short timeout lets fin_ and refuse_ be seen even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
        // Accept also fails after refuser has shut the socket; the next turn then closes it.
        if (fd < 0) continue;
        std::lock_guard l(m_);
        clients_.emplace_back([this, fd] { servir(fd); });
    }
}

// An empty configured user name turns authentication off. Takes m_ itself, so it must be called
// without it.
bool CameraOnvif::verifier(const std::string& corps) const {
    if (username_.empty()) return true;
    // Clients write the security header with the prefix of their choice, or none.
    const std::string user = premier(corps, R"(<(?:[\w.-]+:)?Username\b[^>]*>(.*?)</)");
    {
        std::lock_guard l(m_);
        if (anonyme_ && premier(corps, R"((<(?:[\w.-]+:)?Security\b))").empty()) return true;
    }
    const std::string digest = premier(corps, R"(<(?:[\w.-]+:)?Password\b[^>]*>(.*?)</)");
    const std::string nonce = premier(corps, R"(<(?:[\w.-]+:)?Nonce\b[^>]*>(.*?)</)");
    const std::string created = premier(corps, R"(<(?:[\w.-]+:)?Created\b[^>]*>(.*?)</)");
    if (user != username_ || digest.empty()) return false;
    // The nonce travels in base64 but enters the digest as raw bytes, hence the decoding first.
    return vistrel::ptz::password_digest(vistrel::ptz::base64_decoder(nonce), created, password_) == digest;
}

// The order of the tests is the rule: imposed faults, then the test's handlers, then the built-in
// operations open to anyone, then the authentication check, then the rest. The built-in replies
// are made with m_ held, so they see one consistent state.
ReponseOnvif CameraOnvif::traiter(const RequeteOnvif& r) {
    std::unique_lock l(m_);
    if (fautes_restantes_ > 0) {
        --fautes_restantes_;
        return {statut_faute_, corps_faute(texte_faute_)};
    }
    if (auto it = operations_.find(r.operation); it != operations_.end()) {
        if (!r.authentifiee && !avant_authentification(r.operation))
            return {statut_refus_, corps_faute("Sender not Authorized")};
        // Copied before unlocking, because the test may replace the entry while the handler runs.
        auto f = it->second;
        l.unlock();
        return f(r);
    }
    if (r.operation == "GetSystemDateAndTime") {
        // The system's UTC time, not the simulated clock. gmtime_r fills a local structure, which
        // several client threads can do at once.
        const std::time_t t = std::time(nullptr);
        std::tm u{};
        gmtime_r(&t, &u);
        return {200, "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
                     "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
                     "<tt:UTCDateTime><tt:Time><tt:Hour>" + std::to_string(u.tm_hour) + "</tt:Hour><tt:Minute>" +
                     std::to_string(u.tm_min) + "</tt:Minute><tt:Second>" + std::to_string(u.tm_sec) +
                     "</tt:Second></tt:Time><tt:Date><tt:Year>" + std::to_string(u.tm_year + 1900) + "</tt:Year><tt:Month>" +
                     deux(u.tm_mon + 1) + "</tt:Month><tt:Day>" + deux(u.tm_mday) +
                     "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"};
    }
    const std::string base = "http://" + hote_ + ":" + std::to_string(port_) + "/onvif/";
    if (r.operation == "GetServices") {
        std::string services;
        // The four addresses lead to the same port, and the choice of reply rests on the operation
        // alone, not on the path requested.
        for (auto [ns, chemin, majeur] : {std::tuple{"http://www.onvif.org/ver10/device/wsdl", "device_service", 2},
                                          std::tuple{"http://www.onvif.org/ver10/media/wsdl", "media_service", 2},
                                          std::tuple{"http://www.onvif.org/ver20/ptz/wsdl", "ptz_service", 2},
                                          std::tuple{"http://www.onvif.org/ver20/imaging/wsdl", "imaging_service", 2}}) {
            services += std::string("<tds:Service><tds:Namespace>") + ns + "</tds:Namespace><tds:XAddr>" + base + chemin +
                        "</tds:XAddr><tds:Version><tt:Major>" + std::to_string(majeur) +
                        "</tt:Major><tt:Minor>40</tt:Minor></tds:Version></tds:Service>";
        }
        return {200, "<tds:GetServicesResponse>" + services + "</tds:GetServicesResponse>"};
    }
    if (r.operation == "GetServiceCapabilities") {
        return {200, "<tds:GetServiceCapabilitiesResponse><tds:Capabilities><tds:Security UsernameToken=\"true\"/>"
                     "<tds:System/></tds:Capabilities></tds:GetServiceCapabilitiesResponse>"};
    }
    // Everything below requires a valid digest, or one of the exemptions granted by verifier.
    if (!r.authentifiee) return {statut_refus_, corps_faute("Sender not Authorized")};
    if (r.operation == "GetCapabilities") {
        return {200, "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + base +
                         "device_service</tt:XAddr></tt:Device><tt:Imaging><tt:XAddr>" + base +
                         "imaging_service</tt:XAddr></tt:Imaging><tt:Media><tt:XAddr>" + base +
                         "media_service</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                         "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities>"
                         "</tt:Media><tt:PTZ><tt:XAddr>" + base +
                         "ptz_service</tt:XAddr></tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>"};
    }
    const std::string& c = r.corps;
    if (r.operation == "GetStreamUri") {
        const std::string jeton = premier(c, R"(<(?:[\w.-]+:)?ProfileToken\b[^>]*>([^<]*)</)");
        std::string uri = "rtsp://" + hote_ + ":554/" + jeton;
        if (auto it = flux_.find(jeton); it != flux_.end()) {
            // The second member is the HTTP status set through flux.
            if (it->second.second != 200)
                return {it->second.second, corps_faute("Stream unavailable", "SOAP-ENV:Receiver", "ter:Action")};
            uri = it->second.first;
        }
        return {200, "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri +
                         "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>"
                         "false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
                         "</trt:GetStreamUriResponse>"};
    }
    if (r.operation == "GetProfiles" && forme_profils_ == 1) {
        std::string profils;
        for (auto& t : profils_)
            profils += "<Profiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\" fixed=\"false\" token=\"" + t +
                       "\"><Name xmlns=\"http://www.onvif.org/ver10/schema\">" + t + "</Name></Profiles>";
        return {200, "<GetProfilesResponse xmlns=\"http://www.onvif.org/ver10/media/wsdl\">" + profils +
                         "</GetProfilesResponse>"};
    }
    if (r.operation == "GetProfiles" && forme_profils_ == 2) {
        std::string profils;
        for (auto& t : profils_)
            profils += "<tr2:Profiles fixed=\"true\" token=\"" + t + "\"><tr2:Configurations><tr2:VideoSource "
                       "token=\"VideoSourceConfig_1\"><tt:SourceToken>" + std::string(SOURCE_VIDEO) +
                       "</tt:SourceToken></tr2:VideoSource></tr2:Configurations></tr2:Profiles>";
        // tr2 is declared here because the common envelope does not declare it.
        return {200, "<tr2:GetProfilesResponse xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\">" + profils +
                         "</tr2:GetProfilesResponse>"};
    }
    if (r.operation == "GetProfiles") {
        // Every profile shows the one sensor and its encoder, as a camera's profiles do.
        std::string profils;
        for (auto& t : profils_) {
            profils += "<trt:Profiles token=\"" + t + "\" fixed=\"true\"><tt:Name>" + t + "</tt:Name>"
                       "<tt:VideoSourceConfiguration token=\"VideoSourceConfig_1\"><tt:Name>VideoSourceConfig_1</tt:Name>"
                       "<tt:UseCount>" + std::to_string(profils_.size()) + "</tt:UseCount><tt:SourceToken>" +
                       SOURCE_VIDEO + "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"/>"
                       "</tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"VideoEncoder_" + t +
                       "\"><tt:Name>VideoEncoder_" + t + "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
                       "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
                       "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
                       "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit>"
                       "</tt:RateControl></tt:VideoEncoderConfiguration></trt:Profiles>";
        }
        return {200, "<trt:GetProfilesResponse>" + profils + "</trt:GetProfilesResponse>"};
    }
    if (r.operation == "GetVideoSources") {
        return {200, std::string("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"") + SOURCE_VIDEO +
                         "\"><tt:Framerate>25</tt:Framerate><tt:Resolution><tt:Width>1920</tt:Width>"
                         "<tt:Height>1080</tt:Height></tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>"};
    }
    if (r.operation == "ContinuousMove") {
        // Time already elapsed is counted at the old speeds before they are replaced.
        integrer();
        // An axis absent from the request gets speed 0, so a move that names PanTilt alone also
        // stops the zoom.
        vit_[0] = attribut(c, "PanTilt", "x", 0);
        vit_[1] = attribut(c, "PanTilt", "y", 0);
        vit_[2] = attribut(c, "Zoom", "x", 0);
        // Cancels any absolute move, which would otherwise keep precedence over the new speeds.
        allure_[0] = allure_[1] = allure_[2] = 0;
        return {200, "<tptz:ContinuousMoveResponse/>"};
    }
    if (r.operation == "Stop") {
        integrer();
        // Both the speed and the absolute pace are cleared, so the axis stays where integrer has
        // just put it. A true in PanTilt alone leaves the zoom running.
        if (!premier(c, R"((<(?:[\w.-]+:)?PanTilt>\s*true))").empty()) vit_[0] = vit_[1] = allure_[0] = allure_[1] = 0;
        if (!premier(c, R"((<(?:[\w.-]+:)?Zoom>\s*true))").empty()) vit_[2] = allure_[2] = 0;
        return {200, "<tptz:StopResponse/>"};
    }
    // Refused before the state is touched: a movement under way goes on.
    if (r.operation == "AbsoluteMove" && absolu_refuse_)
        return {500, corps_faute("Absolute move not supported", "SOAP-ENV:Receiver", "ter:ActionNotSupported")};
    if (r.operation == "AbsoluteMove") {
        integrer();
        // Isolated from the rest because Speed holds PanTilt and Zoom elements of the same names.
        const std::string position = premier(c, R"(<(?:[\w.-]+:)?Position\b[^>]*>(.*?)</(?:[\w.-]+:)?Position>)");
        // An axis not named keeps its present position as target, which is why integrer runs
        // first.
        const double cible[3] = {attribut(position, "PanTilt", "x", pos_[0]),
                                 attribut(position, "PanTilt", "y", pos_[1]), attribut(position, "Zoom", "x", pos_[2])};
        // A speed left here would take over again as soon as the absolute move had arrived.
        vit_[0] = vit_[1] = vit_[2] = 0;
        if (course_ > 0) {
            const std::string vitesse = premier(c, R"(<(?:[\w.-]+:)?Speed\b[^>]*>(.*?)</(?:[\w.-]+:)?Speed>)");
            // A missing Speed means the full pace. With course_ at 0.5 and a speed of 0.5, the
            // axis travels 0.25 units per second.
            const double part[3] = {attribut(vitesse, "PanTilt", "x", 1.0), attribut(vitesse, "PanTilt", "y", 1.0),
                                    attribut(vitesse, "Zoom", "x", 1.0)};
            for (int i = 0; i < 3; ++i) {
                // A target out of range is brought to the nearest bound; the zoom's lower bound is
                // 0, not -1.
                cible_[i] = borner(cible[i], i == 2 ? 0.0 : -1.0, 1.0);
                // An axis already on its target gets no pace, so it is not reported as moving.
                allure_[i] = cible_[i] != pos_[i] ? course_ * std::abs(part[i]) : 0.0;
            }
            return {200, "<tptz:AbsoluteMoveResponse/>"};
        }
        // Without a set pace the move is complete before the reply leaves.
        for (int i = 0; i < 3; ++i) pos_[i] = cible[i];
        return {200, "<tptz:AbsoluteMoveResponse/>"};
    }
    if (r.operation == "GetStatus") {
        integrer();
        // Judged after integrer, so a move that has just arrived counts as idle. An axis held at
        // its bound by a commanded speed still counts as moving.
        const bool bouge_pt = vit_[0] != 0 || vit_[1] != 0 || allure_[0] > 0 || allure_[1] > 0;
        const bool bouge_z = vit_[2] != 0 || allure_[2] > 0;
        char pt[256];
        if (y_avant_x_) {
            std::snprintf(pt, sizeof pt,
                          "<tt:PanTilt space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\" "
                          "y=\"%.9f\" x=\"%.9f\"/>",
                          pos_[1], pos_[0]);
        } else {
            std::snprintf(pt, sizeof pt,
                          "<tt:PanTilt x=\"%.6f\" y=\"%.6f\" "
                          "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/>",
                          pos_[0], pos_[1]);
        }
        char t[768];
        std::snprintf(t, sizeof t,
                      "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>%s<tt:Zoom x=\"%.6f\" "
                      "space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"/></tt:Position>"
                      "<tt:MoveStatus><tt:PanTilt>%s</tt:PanTilt><tt:Zoom>%s</tt:Zoom></tt:MoveStatus>"
                      "</tptz:PTZStatus></tptz:GetStatusResponse>",
                      pt, pos_[2], bouge_pt ? "MOVING" : "IDLE", bouge_z ? "MOVING" : "IDLE");
        return {200, t};
    }
    return {500, corps_faute("Optional Action Not Implemented", "SOAP-ENV:Receiver", "ter:ActionNotSupported")};
}

// Sends everything or returns false, when the peer is gone or the camera is ending. The short poll
// keeps a client that stops reading from blocking the destructor.
bool CameraOnvif::ecrire(int fd, std::string_view octets) {
    while (!octets.empty()) {
        if (fin_.load()) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would end
        // the test process. A send may take part of the bytes; the loop continues with the rest.
        const ssize_t n = ::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        octets.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void CameraOnvif::repondre(int fd, const ReponseOnvif& rep) {
    // A raw reply goes out without the SOAP envelope, so a test can send any body.
    const std::string corps = rep.brut ? rep.corps : enveloppe_reponse(rep.corps);
    std::string tete = "HTTP/1.1 " + std::to_string(rep.statut) + (rep.statut / 100 == 2 ? " OK" : " Error") +
                       "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n";
    for (auto& e : rep.entetes) tete += e + "\r\n";
    // An endless body has no length to announce, so it is sent in chunks whatever par_morceaux
    // says.
    const bool morceaux = rep.par_morceaux || rep.sans_fin;
    tete += morceaux ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(corps.size()) + "\r\n";
    tete += "Connection: close\r\n\r\n";
    if (!ecrire(fd, tete)) return;
    // At least 1, otherwise the loop below would not advance. A body of 10 bytes in pieces of 4
    // leaves as 4, 4 and 2.
    const std::size_t pas = std::max<std::size_t>(1, rep.morceau);
    do {
        for (std::size_t i = 0; i < corps.size(); i += pas) {
            const std::string_view part = std::string_view(corps).substr(i, pas);
            char taille[32];
            // HTTP writes chunk sizes in hexadecimal: 26 bytes are announced as 1a.
            std::snprintf(taille, sizeof taille, "%zx\r\n", part.size());
            if (morceaux && !ecrire(fd, taille)) return;
            if (!ecrire(fd, part)) return;
            // Counts body bytes alone, without headers or chunk framing, and piece by piece, so
            // the total rises while a long reply is still going out.
            octets_envoyes_.fetch_add(part.size());
            if (morceaux && !ecrire(fd, "\r\n")) return;
            if (rep.pause_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rep.pause_s));
        }
    } while (rep.sans_fin && !corps.empty() && !fin_.load());
    if (morceaux) ecrire(fd, "0\r\n\r\n");
}

// Serves one request and closes. Owns fd from the accept to the close at the end.
void CameraOnvif::servir(int fd) {
    std::string recu;
    char tampon[8192];
    std::size_t fin_entetes = std::string::npos;
    std::size_t longueur = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Two seconds of silence end the reading. If the headers had arrived by then, the request
        // is treated with whatever part of its body came.
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t l = ::read(fd, tampon, sizeof tampon);
        if (l <= 0) break;
        recu.append(tampon, static_cast<std::size_t>(l));
        if (fin_entetes == std::string::npos) {
            fin_entetes = recu.find("\r\n\r\n");
            if (fin_entetes != std::string::npos) {
                const std::string entetes = recu.substr(0, fin_entetes);
                vistrel::Regex cl(R"((?i)content-length:\s*(\d+))");
                auto m = cl.premier(entetes);
                // Without a Content-Length the body is taken as empty and reading stops at the end
                // of the headers.
                longueur = m ? std::stoul((*m)[1]) : 0;
                // A client that asks leave to send its body gets it.
                if (vistrel::Regex(R"((?i)expect:\s*100-continue)").cherche(entetes))
                    ecrire(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        // The 4 is the blank line closing the headers: with headers ending at 200 and a length of
        // 300, 504 bytes are needed.
        if (fin_entetes != std::string::npos && recu.size() >= fin_entetes + 4 + longueur) break;
    }
    if (fin_entetes != std::string::npos) {
        // A request is in flight from its arrival to its reply: a client that has its reply may
        // send the next one while this thread is still closing the connection.
        const int n = en_cours_.fetch_add(1) + 1;
        // Raises the recorded maximum without a lock. A failed exchange reloads m, so the loop
        // ends once n is stored or another thread has recorded at least as much.
        for (int m = max_simultanees_.load(); n > m && !max_simultanees_.compare_exchange_weak(m, n);) {
        }
        RequeteOnvif r;
        r.arrivee = monotone();
        const std::string ligne = recu.substr(0, recu.find("\r\n"));
        // Empty when the request is not a POST.
        r.chemin = premier(ligne, R"(^POST (\S+))");
        r.corps = recu.substr(fin_entetes + 4);
        r.operation = operation_de(r.corps);
        r.utilisateur = premier(r.corps, R"(<(?:[\w.-]+:)?Username\b[^>]*>(.*?)</)");
        r.authentifiee = verifier(r.corps);
        double lenteur;
        {
            std::lock_guard l(m_);
            // Logged before any delay, hold or refusal, so the log shows what the client sent, not
            // what was granted.
            requetes_.push_back(r);
            lenteur = lenteur_;
        }
        if (lenteur > 0) std::this_thread::sleep_for(std::chrono::duration<double>(lenteur));
        attendre_lachee(r.operation);
        const ReponseOnvif rep = traiter(r);
        // Counted out once the reply has been handed over: the exchange is over for the client.
        if (!rep.sans_fin && !rep.par_morceaux && rep.pause_s <= 0) {
            en_cours_.fetch_sub(1);
            repondre(fd, rep);
        } else {
            // A chunked, endless or paused reply takes time to send, so it stays counted as in
            // flight until it has finished.
            repondre(fd, rep);
            en_cours_.fetch_sub(1);
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace essai
