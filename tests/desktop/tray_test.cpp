// The tray's image: the built-in PNG decodes to the item's 44 × 44 ARGB pixels, and what does not
// decode is refused with the decoder's reason.
#include "desktop/shell/tray.hpp"

#include <gtest/gtest.h>

#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::shell {
namespace {

TEST(TrayImage, TheBuiltInImageIsTheCommittedPngAsArgbPixels) {
  EXPECT_EQ(tray_icon_png(), testing::read_file(testing::source_dir() / "src/desktop/shell/tray_icon.png"));
  const TrayPixmap icon = decode_tray_image(tray_icon_png());
  EXPECT_EQ(icon.width, 44);
  EXPECT_EQ(icon.height, 44);
  ASSERT_EQ(icon.argb.size(), 44u * 44u * 4u);
  // The corner is clear; inside the top edge is the opaque green of the tile.
  EXPECT_EQ(icon.argb[0], 0);
  const size_t top = (3 * 44 + 22) * 4;
  EXPECT_EQ(std::vector<uint8_t>(icon.argb.begin() + top, icon.argb.begin() + top + 4),
            (std::vector<uint8_t>{0xff, 0x1f, 0x6f, 0x54}));
}

TEST(TrayImage, WhatDoesNotDecodeIsRefused) {
  for (std::string png : {"not an image", ""}) {
    const std::string error = testing::error_of([&] { decode_tray_image(png); });
    EXPECT_TRUE(error.starts_with("the tray image cannot be decoded: ")) << error;
  }
}

}  // namespace
}  // namespace qb::desktop::shell
