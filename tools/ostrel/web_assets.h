// The player's page, embedded in the binary at build time.
#pragma once

#include <span>
#include <string_view>

namespace ostrel::tool {

struct WebAsset {
    std::string_view path;
    std::string_view content_type;
    std::string_view body;
};

std::span<const WebAsset> web_assets();

}  // namespace ostrel::tool
