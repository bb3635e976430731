#pragma once
// A camera's H.264 encoder configuration over ONVIF Media: read what the camera offers, replace
// the whole configuration.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/soap.hpp"

namespace vistrel::ptz {

class OnvifSoapBackend;

// The describe() record from a GetVideoEncoderConfigurations reply and a
// GetVideoEncoderConfigurationOptions reply; throws the number conversion's error for a
// value the camera wrote badly.
Json _lire_encodeur(const std::string& courant, const std::string& options);

class VideoEncoder {
public:
    VideoEncoder(const std::string& host, long long port, std::string username, std::string password,
                 const std::string& onvif_url = "", double timeout = 8.0, long long gop_length = 15,
                 std::string h264_profile = "Main", std::shared_ptr<OnvifSoapBackend> backend = {});

    bool connect();
    Json describe();
    // Replaces the whole configuration; zero (or nothing) keeps the camera's current value. Refused
    // when the camera cannot be read or announces no configuration; a Fault reply is an error.
    void apply(long long width, long long height, long long fps, long long bitrate, std::optional<long long> gop = std::nullopt,
               std::optional<std::string> profile = std::nullopt);

    std::string _send(const std::string& body);
    bool available() const;
    std::string token() const;
    const std::string& media_url() const { return _media_url; }

private:
    const std::string username_;
    const std::string password_;
    const double timeout_;
    const long long gop_length_;
    const std::string h264_profile_;
    const std::string _device_url;
    const std::string _media_url;
    const std::shared_ptr<OnvifSoapBackend> _backend;
    JetonService jeton_;
};

}  // namespace vistrel::ptz
