// The desktop's Trash: moving files and folders into it by the freedesktop.org Trash
// specification, the way `gio trash` does it, so that the desktop's Trash view lists them and can
// put them back.
#pragma once

#include <filesystem>
#include <vector>

namespace qb {

// Moves each of `paths` to the Trash, in the order given: a link itself (never its target), a
// folder with everything in it. An item on the home folder's file system goes to the home Trash,
// $XDG_DATA_HOME/Trash (~/.local/share/Trash by default); any other to the Trash of its file
// system's top folder: $top/.Trash/$uid when $top/.Trash is a folder with the sticky bit (not a
// link), else $top/.Trash-$uid; a missing Trash folder is made, private (0700). In the Trash the
// item takes the first free name of "name", "name.2", "name.3" ... (the number goes before the
// first dot: "a.2.tar.gz", ".2.bashrc"), and info/{that name}.trashinfo records its original
// path (absolute for the home Trash, relative to $top otherwise; percent-encoded) and the local
// time of the deletion. The record is made before the move and removed when the move fails;
// nothing already in the Trash is ever replaced.
//
// Stops at the first item that cannot be moved, throwing Error "trashing {path}" with the reason
// as cause; the items before it stay in the Trash, those after it stay where they are. Refuses
// items on system mounts (tmpfs, /, /tmp and the like, as the desktop's own Trash does), whose
// Trash folders no Trash view shows.
void move_to_trash(const std::vector<std::filesystem::path>& paths);

}  // namespace qb
