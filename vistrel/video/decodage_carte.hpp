#pragma once
// How camera streams decode on the graphics hardware. The compute mode that decides it lives
// above the video sources (vistrel/acceleration) and hands them this port when it is linked in;
// without one, a stream opens and decodes on the processor.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vistrel/video/ffmpeg.hpp"

struct AVFrame;

namespace vistrel::video {

// Container opening given by the camera source: address, demuxer options, time-out in seconds,
// optional hardware device; returns an open container or throws an error of a definite kind.
using OuvreurAV = std::function<EntreeAV(const std::string& url, const OptionsAV& options, double timeout,
                                         const std::optional<ConfigMateriel>& materiel)>;

class DecodageCarte {
public:
    virtual ~DecodageCarte() = default;
    // Opens the stream with the first hardware type that works, else plainly: the container and
    // the hardware type it was opened with (none on the processor).
    virtual std::pair<EntreeAV, std::optional<std::string>> ouvrir_flux(const OuvreurAV& ouvrir, const std::string& url,
                                                                        const OptionsAV& options, double timeout) = 0;
    // Whether a decoded picture came out of the hardware. Never fails.
    virtual bool decodee_par_la_carte(const AVFrame* image) const noexcept = 0;
    // A hardware decoder that gave up in mid-stream.
    virtual void refuser(const std::string& genre, const std::string& raison) = 0;
};

// Replaces the port for every stream opened from now on (none: the processor).
void brancher_decodage_carte(std::shared_ptr<DecodageCarte> decodage);
// The port, or none.
std::shared_ptr<DecodageCarte> decodage_carte();

}  // namespace vistrel::video
