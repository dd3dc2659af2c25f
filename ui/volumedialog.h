// The open-file dialog the archive component asks a volume set's missing volume with.
#pragma once

#include <string>

namespace orv::ui {

// The open-file dialog titled `Title`, over the active window, on the folder of `Name`, listing
// the files of the volume set `Name` belongs to: on OK `Name` becomes the chosen path. False when
// the user refused. Runs on the GUI thread (a call from another thread waits for it there).
bool BrowseForFile(const std::string& Title, std::string& Name);

// Makes the archive components ask through BrowseForFile.
void InstallVolumeDialog();

}  // namespace orv::ui
