// kiv's exit statuses, as the tray reads them.
#pragma once

#include <QtGlobal>

namespace kiv::tray {

inline constexpr qint32 kExitSuccess = 0;
inline constexpr qint32 kExitNotSignedIn = 2;
inline constexpr qint32 kExitNetwork = 3;
inline constexpr qint32 kExitInterrupted = 4;

}  // namespace kiv::tray
