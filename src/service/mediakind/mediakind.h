// mediakind: what kind of preview a file allows, decided from its first bytes only, never from its
// name. Images and videos must match an allow-list of formats exactly; anything that carries a
// known binary signature or looks binary is "none"; the rest is text. Callers pass a sample of at
// most kSampleBytes from the start of the file. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mediakind {

// How many leading bytes decide.
inline constexpr size_t kSampleBytes = 1024;

enum class Kind { kImage, kVideo, kText, kNone };

// "image", "video", "text" or "none": the word the preview result carries.
std::string_view Name(Kind kind);

// An allow-listed image gives kImage, an allow-listed video kVideo, a binary signature or a
// binary-looking sample kNone, anything else (the empty sample included) kText.
Kind Classify(std::string_view sample);

// "video/mp4" for an ISO base media file with an allow-listed major brand, "video/webm" for a
// WebM file; nullopt for everything else (Matroska and QuickTime included).
std::optional<std::string_view> VideoContentType(std::string_view sample);

}  // namespace mediakind
