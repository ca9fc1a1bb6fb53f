// This device's identity and name. The identity is an Ed25519 secret key kept as 32 raw bytes in
// `device.key` in the data folder's `sync` folder: made once, on the first start that finds no
// such file, and never rewritten. Its public half is the device id other devices know it by.
#pragma once

#include <filesystem>
#include <string>

#include "p2p/identity.hpp"

namespace qb::sync {

// The key in `path`. A missing file gets a new key: the folder is made, the key written to a
// temporary file (0600) and linked into place, so two first starts end with one identity and a
// crash never leaves a short key. Throws "reading {path}" over "device key is corrupt" for a
// file of any length but 32 bytes (left untouched), over the system's error when it cannot be
// read, and the file system's error when the new key cannot be written. Never logs or shows the
// key.
p2p::SecretKey load_device_key(const std::filesystem::path& path);

// load_device_key of `device.key` in the `sync` folder of `data_dir`.
p2p::SecretKey load_device_key_in(const std::filesystem::path& data_dir);

// This computer's name: COMPUTERNAME when it holds UTF-8 that is not blank (as given), else the
// trimmed output of `hostname -s` when that is UTF-8 and not blank, else "device". Never fails.
std::string device_display_name();

}  // namespace qb::sync
