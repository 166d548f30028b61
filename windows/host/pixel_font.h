// Makes the bundled pixel font usable: installed for the user where fontconfig looks, and added to
// this process at once. Best effort: nothing here fails or stops start-up.
#pragma once

#include <string>

namespace pandrel::host {

inline constexpr char kPixelFontFile[] = "fusion_pixel_12px.ttf";

// $XDG_DATA_HOME/fonts, else $HOME/.local/share/fonts; empty when neither is set.
std::string UserFontsFolder();

// With no Fonts/fusion_pixel_12px.ttf in `appDir` nothing happens. Otherwise the font is copied
// into the user's fonts folder while nothing of that name is there (an installed copy is never
// replaced), that folder's font cache is refreshed for other programs when the copy was made, and
// both files are added to this process's fontconfig.
void InstallPixelFont(const std::string& appDir);

}  // namespace pandrel::host
