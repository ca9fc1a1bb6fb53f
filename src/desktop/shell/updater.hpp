// The signed updater: reads the update manifest from the build's update host, downloads the
// package for this system and installs it only when its minisign signature verifies with the
// build's public key. With no host or key in the build there is no source and nothing is fetched.
//
// The manifest itself is not signed, so the version offered is the one the package's signature
// names in its trusted comment ("version:0.2.0", among the comment's blank-separated fields, as
// `minisign -S -t "version:0.2.0"` writes it); whoever serves the manifest cannot pass an older
// signed build off as newer.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_context.hpp"
#include "platform/net/http_client.hpp"

namespace qb::desktop::shell {

// Verifies `data` against a minisign signature file's text with a public-key file's text
// (both as the minisign tool writes them) and returns the signature's trusted comment. Throws
// the reason when it does not verify.
std::string verify_minisign(std::string_view public_key_text, std::string_view signature_text, std::string_view data);
// The trusted comment of a signature, verified with the key without the signed file: it was
// signed together with the file's signature, so it speaks for the file that signature verifies.
std::string verified_trusted_comment(std::string_view public_key_text, std::string_view signature_text);
// The version a trusted comment names in its "version:" field (a leading "v" allowed). Throws
// "the update's signature names no version" without one.
Version signed_version(std::string_view trusted_comment);

// The manifest's name for this system's package ("linux-x86_64").
std::string update_target();

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;        // the package, https only
  std::string signature;  // base64 of the signature file's text
};

// The offer of an update manifest's text to a build of version `current`: nothing when the version
// it names is not newer; else this system's package, its signature checked with `public_key`
// (base64 of the key file's text) to name that same version. Throws the manifest's or the
// signature's fault.
std::optional<UpdateInfo> read_update_manifest(std::string_view body, const Version& current,
                                               std::string_view public_key);

class Updater {
 public:
  // `install_path`: the file an installed package replaces (the running executable).
  Updater(UpdaterSource source, Version current, HttpClientOptions http, std::filesystem::path install_path);

  // The newer version the manifest offers, or none. Throws "no update source" when the build
  // names no host or key, the fetch or manifest error, and, for an offer, a signature that does
  // not verify or names another version, or one that is not newer than the running build.
  std::optional<UpdateInfo> check();
  // Downloads the package the last check found and verifies its signature; returns its size.
  // Throws "no update to download" before a check that found one.
  size_t download();
  // Replaces the install path with the verified package. Throws "no update downloaded" before a
  // download.
  void install();

 private:
  UpdaterSource source_;
  Version current_;
  // Options only: the HTTP client (and libcurl with it) is set up when a check or download runs,
  // not while the app starts.
  HttpClientOptions http_options_;
  std::filesystem::path install_path_;
  std::mutex mutex_;
  std::optional<UpdateInfo> found_;
  std::optional<std::string> package_;
};

}  // namespace qb::desktop::shell
