// OpenPGP detached signatures of downloaded installers, checked against one armoured public key
// of the deployment.
//
//   if (!verify_pgp_signature(installer, armoured_signature, armoured_key)) refuse();
//
// Only the given key is trusted: nothing is read from or written to any key ring.
#pragma once

#include <filesystem>
#include <string>

namespace tavo::actions {

// True only when `signature` holds at least one signature, and every one of them is a valid
// signature of the file's bytes made by `public_key`. Any failure (key or signature not
// readable, a bad signature, a read error) is logged as a warning and gives false.
bool verify_pgp_signature(const std::filesystem::path& file, const std::string& signature,
                          const std::string& public_key);

}  // namespace tavo::actions
