// The tray icon: a StatusNotifierItem on the session bus, what desktop panels (and their
// AppIndicator support) show, with its menu exported over dbusmenu. The item carries the
// built-in image as pixels, so no icon theme or file is needed, and the tooltip "Quillbarrow";
// it registers with the StatusNotifierWatcher whenever one is on the bus, now or later. Served by
// GLib's default main context: the shell's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qb::desktop::shell {

// The built-in tray image: a PNG file of 44 × 44 pixels, 8-bit RGBA.
std::string_view tray_icon_png();

// An image in the item's pixel form: ARGB32, the four bytes of a pixel in network order, rows
// top to bottom.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// Decodes a PNG file; throws "the tray image cannot be decoded: {}" with the decoder's reason.
TrayPixmap decode_tray_image(std::string_view png);

class Tray {
 public:
  // Puts the icon up with the built-in image, the tooltip and the menu ("tray:note", disabled; a
  // separator; "tray:open"; "tray:quit"); `on_menu` hears the chosen item's id on the UI thread.
  // Throws the decoder's error for the built-in image. Without a session bus there is no tray
  // (nothing, and no error). On the UI thread.
  static std::unique_ptr<Tray> start(std::function<void(std::string_view id)> on_menu);
  virtual ~Tray() = default;
};

}  // namespace qb::desktop::shell
