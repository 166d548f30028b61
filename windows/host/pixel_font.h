// Makes the bundled pixel font usable: installed for the user where the system looks (fontconfig's
// folder on Linux, the per-user Fonts folder and its registry value on Windows), and added at once.
// Best effort: nothing here fails or stops start-up. win32/ holds the Windows side.
#pragma once

#include <string>

namespace pandrel::host {

inline constexpr char kPixelFontFile[] = "fusion_pixel_12px.ttf";
inline constexpr wchar_t kPixelFontValueName[] = L"Fusion Pixel 12px Prop zh-Hans (TrueType)";

// $XDG_DATA_HOME/fonts, else $HOME/.local/share/fonts; on Windows the local application-data
// folder's Microsoft\Windows\Fonts. Empty when there is none.
std::string UserFontsFolder();

// With no Fonts/fusion_pixel_12px.ttf in `appDir` nothing happens. Otherwise the font is copied
// into the user's fonts folder while nothing of that name is there (an installed copy is never
// replaced; the copy appears whole or not at all). On Linux that folder's font cache is refreshed
// when the copy was made, and both files are added to this process's fontconfig. On Windows the
// installed copy is registered for the user under kPixelFontValueName at every start and added to
// the system's font table, and so is the shipped file; when no copy is there after the copy step,
// the shipped file is added alone. WM_FONTCHANGE goes to every window, waiting for none, when the
// copy was just made or the font was added for the first time in the logon session.
void InstallPixelFont(const std::string& appDir);

}  // namespace pandrel::host
