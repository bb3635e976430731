#pragma once
// The fragmented-MP4 pieces of the H.264 relay: the muxer's setting, the in-memory sink from
// which complete top-level boxes are cut as they are written, the keyframe test of a fragment
// and the MediaSource codec strings of an H.264 or H.265 stream. Everything here is pure
// except the sink, which one thread at a time writes and cuts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::video {

// Value of the MP4 muxer's "movflags": one fragment per image, a moov without samples, data
// offsets relative to the moof, no base offset in tfhd.
inline constexpr const char* MOVFLAGS = "frag_every_frame+empty_moov+default_base_moof+omit_tfhd_offset";
// sample_is_non_sync_sample bit of a sample-flags word.
inline constexpr std::uint32_t NON_SYNC = 0x10000;

// One complete top-level box: its four type bytes and its whole bytes, header included.
struct Boite {
    std::string type;
    std::string octets;
    bool operator==(const Boite&) const = default;
};

// The muxer's write-only sink. Bytes come in pieces that need not match box boundaries; each
// complete box at the front can be taken out, an incomplete one stays until its last byte.
class Tampon {
public:
    // Takes every byte; returns how many.
    std::size_t write(std::string_view octets);
    void flush() {}

    // The next complete box at the front, removed as it is produced; none while the front box
    // is incomplete (or fewer than 8 bytes are held). A size of 0 or 2 to 7, or a 64-bit size
    // below 16, cannot be read: the warning names the type and the whole buffer is emptied.
    std::optional<Boite> boite_suivante();
    // Every complete box at the front, in order.
    std::vector<Boite> boites();

    // Bytes put back in front of what is held (a moof whose mdat is not complete yet).
    void remettre_devant(std::string_view octets);
    // The bytes held and not yet taken out.
    std::string_view donnees() const { return std::string_view(octets_).substr(debut_); }
    std::size_t taille() const { return octets_.size() - debut_; }

private:
    void compacter();

    std::string octets_;
    std::size_t debut_ = 0;  // boxes taken out are dropped from the front lazily
};

// Whether the first sample of a fragment (its bytes, moof first) is a keyframe, read from the
// trun's first-sample or per-sample flags, else from tfhd's default sample flags; none when
// no flag can be found.
std::optional<bool> fragment_cle(std::string_view fragment);

// MediaSource codec string. `codec` "hevc" or "h265" gives codecs_hevc; otherwise the profile
// bytes of an avcC record (byte 0 is 1) or of the first sequence parameter set of an Annex-B
// stream; "avc1.4d0028" when the extradata is missing or unreadable. An empty view is "none".
std::string codecs_mp4(std::string_view extradata, std::string_view codec = {});
// The hev1 codec string from an hvcC record or the first Annex-B sequence parameter set;
// "hev1.1.6.L123.B0" when neither can be read.
std::string codecs_hevc(std::string_view extradata);

// The NAL units of an Annex-B byte stream, in order, as views into `octets`.
std::vector<std::string_view> nals_annexb(std::string_view octets);
// A NAL payload without its emulation-prevention bytes (00 00 03 becomes 00 00).
std::string sans_emulation(std::string_view octets);

// Python-style literal of some bytes (b'moov', b'\x00\x00'), as the warnings quote them.
std::string repr_octets(std::string_view octets);

}  // namespace vistrel::video
