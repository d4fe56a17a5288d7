// The setup pages' files (alpaca/web), compiled into the server at build
// time by embed.cmake: the server reads nothing from disk to serve them.
#pragma once

#include <string_view>

namespace alpaca::web {

extern const std::string_view kPageHtml;    // the page around each one, and shared parts
extern const std::string_view kServerHtml;  // /setup
extern const std::string_view kDeviceHtml;  // a focuser's page
extern const std::string_view kChartSvg;    // the night chart's pieces
extern const std::string_view kStyleCss;
extern const std::string_view kThemeHeadJs;  // in the head: the theme before the page is drawn
extern const std::string_view kThemeJs;      // the night theme's switch
extern const std::string_view kDeviceJs;     // the device page's live part and paddle

}  // namespace alpaca::web
