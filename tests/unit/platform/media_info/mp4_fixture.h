#pragma once
// A minimal MP4 written box by box: a header (ftyp) and a movie header (moov) with one video or
// one audio track, without any sample. That is all a prober needs to report the track's size,
// and it keeps the tests free of an encoder.

#include <cstdint>
#include <string>

namespace vellorin::test {

inline std::string mp4_u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string mp4_u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string mp4_box(const char* type, const std::string& payload) {
    return mp4_u32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
inline std::string mp4_full_box(const char* type, std::uint32_t flags, const std::string& payload) {
    return mp4_box(type, mp4_u32(flags & 0xFFFFFF) + payload);
}

inline std::string mp4_matrix() {
    return mp4_u32(0x00010000) + mp4_u32(0) + mp4_u32(0) + mp4_u32(0) + mp4_u32(0x00010000) + mp4_u32(0) + mp4_u32(0) + mp4_u32(0) +
           mp4_u32(0x40000000);
}

// video: a 'vide' track with an avc1 sample entry of width x height; otherwise an 'soun' track.
inline std::string minimal_mp4(bool video, int width = 640, int height = 360) {
    std::string ftyp = mp4_box("ftyp", std::string("isom") + mp4_u32(512) + "isomiso2avc1mp41");
    std::string mvhd = mp4_full_box("mvhd", 0,
                                    mp4_u32(0) + mp4_u32(0) + mp4_u32(1000) + mp4_u32(1000) + mp4_u32(0x00010000) + mp4_u16(0x0100) +
                                        std::string(10, '\0') + mp4_matrix() + std::string(24, '\0') + mp4_u32(2));
    std::uint32_t w = video ? static_cast<std::uint32_t>(width) << 16 : 0;
    std::uint32_t h = video ? static_cast<std::uint32_t>(height) << 16 : 0;
    std::string tkhd = mp4_full_box("tkhd", 3,
                                    mp4_u32(0) + mp4_u32(0) + mp4_u32(1) + mp4_u32(0) + mp4_u32(1000) + std::string(8, '\0') + mp4_u16(0) +
                                        mp4_u16(0) + mp4_u16(video ? 0 : 0x0100) + mp4_u16(0) + mp4_matrix() + mp4_u32(w) + mp4_u32(h));
    std::string mdhd = mp4_full_box("mdhd", 0, mp4_u32(0) + mp4_u32(0) + mp4_u32(1000) + mp4_u32(1000) + mp4_u16(0x55C4) + mp4_u16(0));
    std::string hdlr = mp4_full_box("hdlr", 0,
                                    mp4_u32(0) + (video ? "vide" : "soun") + std::string(12, '\0') +
                                        (video ? std::string("VideoHandler", 13) : std::string("SoundHandler", 13)));
    std::string media_header = video ? mp4_full_box("vmhd", 1, std::string(8, '\0')) : mp4_full_box("smhd", 0, std::string(4, '\0'));
    std::string dinf = mp4_box("dinf", mp4_full_box("dref", 0, mp4_u32(1) + mp4_full_box("url ", 1, "")));
    std::string entry;
    if (video) {
        entry = mp4_box("avc1", std::string(6, '\0') + mp4_u16(1) + std::string(16, '\0') + mp4_u16(static_cast<std::uint16_t>(width)) +
                                    mp4_u16(static_cast<std::uint16_t>(height)) + mp4_u32(0x00480000) + mp4_u32(0x00480000) + mp4_u32(0) +
                                    mp4_u16(1) + std::string(32, '\0') + mp4_u16(0x0018) + mp4_u16(0xFFFF));
    } else {
        entry = mp4_box("mp4a", std::string(6, '\0') + mp4_u16(1) + std::string(8, '\0') + mp4_u16(2) + mp4_u16(16) + mp4_u16(0) +
                                    mp4_u16(0) + mp4_u32(44100u << 16));
    }
    std::string stbl = mp4_box("stbl", mp4_full_box("stsd", 0, mp4_u32(1) + entry) + mp4_full_box("stts", 0, mp4_u32(0)) +
                                           mp4_full_box("stsc", 0, mp4_u32(0)) + mp4_full_box("stsz", 0, mp4_u32(0) + mp4_u32(0)) +
                                           mp4_full_box("stco", 0, mp4_u32(0)));
    std::string minf = mp4_box("minf", media_header + dinf + stbl);
    std::string trak = mp4_box("trak", tkhd + mp4_box("mdia", mdhd + hdlr + minf));
    return ftyp + mp4_box("moov", mvhd + trak);
}

}  // namespace vellorin::test
