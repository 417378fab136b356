#pragma once
// Whether a Windows program carries a valid Authenticode signature: the digest it signs matches the
// file, the signature is the signer's, and the signer's certificate is one for code signing that
// chains to an authority the publisher trusts. The publisher checks the launcher this way before
// players' Windows does.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace kestrum::publish {

struct AuthenticodeSigner {
    std::string subject;  // the signer's certificate's subject, as RFC 2253 writes it
};

// `trusted`: a PEM file of the authorities to trust; without it, the system's own. A refusal says
// why, without naming the file.
Result<AuthenticodeSigner> verify_authenticode(const std::filesystem::path& program,
                                               const std::optional<std::filesystem::path>& trusted);

}  // namespace kestrum::publish
