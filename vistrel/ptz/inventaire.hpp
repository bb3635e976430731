#pragma once
// The read-only inventory of an ONVIF camera: who it is, which services it offers, what its
// motors accept, which image settings it exposes and what its encoder accepts, and which of it
// the engine drives. It only sends requests that read, so it may run during a live show; it
// reaches the camera through the sender it is given and nothing else. A refused request is a
// normal outcome, noted and passed over.
//
// Replies are read as XML by local element names (any namespace, any prefix); every walk is a
// loop, never a recursion, so a deeply nested reply costs no stack.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "vistrel/commun/json.hpp"

namespace vistrel::ptz {

// Sends one request body to one of the camera's services ("device", "media", "ptz", "imaging")
// and returns the reply text; it may throw.
using Envoyeur = std::function<std::string(const std::string& service, const std::string& corps)>;

// Space key → what it means for the engine, in display order.
extern const std::array<std::pair<std::string_view, std::string_view>, 9> ESPACES;
// A space in a physical unit (degrees, fields of view, millimetres).
bool _physique(std::string_view cle);
// The image settings the engine drives itself.
extern const std::set<std::string, std::less<>> IMAGE_PILOTEE;

// One line of a section: {"nom", "valeur", "marque", "detail"}.
Json _ligne(std::string nom, std::string valeur = "", std::string marque = "info", std::string detail = "");

// ---- XML readers ---------------------------------------------------------------------------

// The local name of an element name: after the last "}" and the last ":".
std::string _local(std::string_view balise);

// A parsed reply; `element` is its root, null when the text is not one well-formed document.
struct Racine {
    std::shared_ptr<pugi::xml_document> document;
    pugi::xml_node element;
    explicit operator bool() const { return static_cast<bool>(element); }
};
Racine _racine(std::string_view xml);

// The element's own text: its character data before its first child element.
std::string texte_propre(pugi::xml_node element);
// Every element of that local name under `element` (itself included), in document order.
std::vector<pugi::xml_node> _tous(pugi::xml_node element, std::string_view nom);
// The stripped own text of the first element of that local name that has one, else `defaut`.
std::string _texte(pugi::xml_node element, std::string_view nom, std::string_view defaut = "");
// "Min … Max" of the first Min and the first Max under the element; empty when both are.
std::string _bornes(pugi::xml_node element);
// Every non-blank own text under the element, each once, joined with " · ".
std::string _valeurs(pugi::xml_node element);
// The token of the first element of that local name that has a non-empty one, else the first
// double-quoted token attribute anywhere in the text (entities decoded), else `defaut`.
std::string _jeton(std::string_view xml, std::string_view nom, const std::string& defaut);

// ---- the inventory -------------------------------------------------------------------------

class Inventaire {
public:
    explicit Inventaire(Envoyeur envoyer);
    virtual ~Inventaire() = default;
    Inventaire(const Inventaire&) = delete;
    Inventaire& operator=(const Inventaire&) = delete;

    // One read: the reply, or the empty text when the camera refused it (no reply, a fault, an
    // error of the sender), the operation's name then going to `refus`.
    std::string _demander(const std::string& service, const std::string& corps);

    // The five sections, each {"titre", "lignes", [its own member], "vide"}.
    virtual Json identite();
    virtual Json services();
    virtual Json moteurs();
    virtual Json image();
    virtual Json encodeur();
    // {"ok", "sections", "refus"}: the five sections in order, a failing one in its place as an
    // interrupted section.
    Json tout();

    // Refused operations in the order of the refusals, and the number of accepted requests.
    std::vector<std::string> refus;
    std::int64_t reussites = 0;

private:
    Envoyeur envoyer_;
};

// A whole inventory through a new Inventaire on that sender.
Json inventorier(Envoyeur envoyer);

}  // namespace vistrel::ptz
