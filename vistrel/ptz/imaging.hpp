#pragma once
// A camera's ONVIF image settings (brightness, contrast, saturation, sharpness, exposure, focus,
// white balance, backlight, WDR, IR cut): ranges and modes are read from the camera, never fixed.
//
// Lock order: `_operation_lock` (re-entrant, a whole read-then-write), then the transport's lock
// (the live backend's, or `_lock` on the direct path).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/command_queue.hpp"
#include "vistrel/ptz/soap.hpp"

namespace vistrel::ptz {

class OnvifSoapBackend;

// Readers of GetOptions / GetImagingSettings replies.
std::vector<std::string> _modes_offerts(const std::string& options, const std::string& balise);
std::optional<std::string> _mode_courant(const std::string& settings, const std::string& balise, bool enveloppe);
std::string _exposure_mode(const std::string& xml);
std::string _wb_mode(const std::string& xml);
std::string _backlight(const std::string& xml);

// Its image-setting jobs go to its own settings queue, apart from the camera runtime's.
class OnvifImaging : public PorteurFile {
public:
    OnvifImaging(const std::string& host, long long port, std::string username, std::string password,
                 const std::string& onvif_url = "", double timeout = 8.0, std::shared_ptr<OnvifSoapBackend> backend = {});

    bool connect();
    // A new record on every call; {"available": false} when the camera cannot be read. Its
    // `focus` says whether the camera offers a continuous focus move (GetMoveOptions).
    Json describe();
    void set_scalar(const std::string& name, double value);
    void set_mode(const std::string& name, const std::string& value);
    void set_focus_mode(bool automatique);
    void set_exposure_mode(bool automatique);
    void set_exposure_param(const std::string& name, double value);
    void focus_move(double speed);
    void focus_stop();

    std::string _send(const std::string& url, const std::string& body, bool swallow = false);
    std::shared_ptr<OnvifSoapBackend> _envoyeur() const;

    bool available() const;
    std::string token() const;
    const std::string& img_url() const { return _img_url; }
    const std::string& media_url() const { return _media_url; }

private:
    struct Lecture {
        std::string settings, options;
    };
    // Both reads, or nothing (the debug line logged) when a request failed.
    std::optional<Lecture> _lire();
    Json _decrire(const Lecture& l) const;
    bool _mise_au_point();
    void _ecrire(const std::string& contenu, bool persistance);

    const std::string username_;
    const std::string password_;
    const double timeout_;
    std::recursive_mutex _operation_lock;
    const std::string _device_url;
    const std::string _media_url;
    const std::string _img_url;
    std::mutex _lock;
    const std::shared_ptr<OnvifSoapBackend> _backend;
    JetonService jeton_;
};

}  // namespace vistrel::ptz
