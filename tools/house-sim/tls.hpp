#pragma once
// Self-signed certificates for the simulator's wss:// endpoint.
#include <string>

namespace house_sim {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh EC P-256 key and a self-signed certificate for `common_name`, valid
// from an hour ago for ten years, with localhost and 127.0.0.1 as alternative names.
Certificate make_self_signed_certificate(const std::string& common_name = "localhost");

// SHA-256 of the certificate's DER form, lowercase hex without separators.
std::string sha256_fingerprint(const std::string& cert_pem);

}  // namespace house_sim
