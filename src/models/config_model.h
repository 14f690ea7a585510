#pragma once
// The provider configuration as it travels: a JSON map from provider key to provider section
// (`url`, `api_key`, `local_start_url`, `max_tokens`, `models`, `is_custom`), each model entry
// with `type`, `is_custom`, `is_disabled`. Key order is part of the contract, so the maps are
// ordered JSON.

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

namespace vellorin::models {

using AppConfig = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 7> IMAGE_FORMATS = {".png", ".jpg", ".jpeg", ".webp", ".bmp", ".tiff", ".tif"};
inline constexpr std::array<std::string_view, 6> VIDEO_FORMATS = {".mp4", ".avi", ".mkv", ".mov", ".wmv", ".flv"};

inline constexpr std::array<std::string_view, 4> DEFAULT_PROVIDER_KEYS = {"comfyui", "qwen", "ollama", "grsai"};
inline constexpr const char* DEFAULT_COMFYUI_URL = "http://127.0.0.1:8188";
inline constexpr const char* DEFAULT_QWEN_URL = "https://dashscope.aliyuncs.com/compatible-mode/v1/";
inline constexpr const char* DEFAULT_OLLAMA_URL = "http://localhost:11434";
inline constexpr const char* DEFAULT_GRSAI_BASE_URL = "https://api.grsai.com/v1";

bool is_default_provider(std::string_view key);

// The built-in configuration in its fixed order; `grsai_base_url` is used as given.
AppConfig make_default_config(const std::string& grsai_base_url);

// GRSAI_DRAW_BASE_URL when set and non-empty, else the built-in base; trailing slashes removed.
std::string default_grsai_base_url();

// How a provider key is named in messages to the user.
std::string provider_display_name(std::string_view key);

}  // namespace vellorin::models
