/*
 * Holds the Probe text and the source ranks, and writes a DeviceEntry as JSON with a key for each
 * member that is set, so a reader must test for a key before using it.
 */
#include "vistrel/video/discover/entree.hpp"

namespace vistrel::video {

const std::string_view _PROBE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n"
    "            xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
    "            xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
    "            xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
    "  <e:Header>\n"
    "    <w:MessageID>uuid:{uid}</w:MessageID>\n"
    "    <w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
    "    <w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n"
    "  </e:Header>\n"
    "  <e:Body>\n"
    "    <d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>\n"
    "  </e:Body>\n"
    "</e:Envelope>";

// The transparent comparator lets a lookup take a string_view without building a std::string.
const std::map<std::string, int, std::less<>> _RANG = {{"mdns", 3}, {"rapide", 2}, {"onvif", 1}};

Json DeviceEntry::json() const {
    Json j = Json::object();
    if (ip) j["ip"] = *ip;
    if (name) j["name"] = *name;
    if (onvif_url) j["onvif_url"] = *onvif_url;
    if (ports) j["ports"] = *ports;
    if (method) j["method"] = *method;
    if (rtsp) j["rtsp"] = *rtsp;
    if (web) j["web"] = *web;
    return j;
}

const std::string& DeviceEntry::adresse() const {
    // The result is a reference, so the unset case needs a string that outlives the call;
    // otherwise the reference lasts no longer than the entry's own ip.
    static const std::string vide;
    return ip ? *ip : vide;
}

}  // namespace vistrel::video
