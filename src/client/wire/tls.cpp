/*
 * Builds the TLS context that a run's connections share, then serves each connection on either
 * side of its handshake. prepareHandshake has to come before the handshake, as it sets the name
 * sent and the identity the certificate is matched against; certificateComplaint reads the verdict
 * afterwards. Problems come back as text, and an empty string means none.
 */
#include "client/wire/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace brontavel::client {

std::string makeTrust(std::string const& caFile, bool insecure, TlsTrust& trust) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* const native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  beast::error_code ec;
  if (insecure) {
    context->set_verify_mode(ssl::verify_none, ec);
  } else {
    context->set_verify_mode(ssl::verify_peer, ec);
    if (!ec && caFile.empty()) context->set_default_verify_paths(ec);
    if (!ec && !caFile.empty()) {
      context->load_verify_file(caFile, ec);
      if (ec) return "--cacert " + caFile + ": no PEM certificate can be read from it (" + ec.message() + ")";
    }
  }
  if (ec) return "cannot set up TLS: " + ec.message();
  // Written only once no error is left, so a failed call leaves `trust` as it came.
  trust.context = std::move(context);
  trust.verify = !insecure;
  return {};
}

std::string Stream::tlsVersion() {
  if (!tls_) return {};
  return SSL_get_version(tls_->native_handle());
}

std::string Stream::tlsCipher() {
  if (!tls_) return {};
  SSL_CIPHER const* const cipher = SSL_get_current_cipher(tls_->native_handle());
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

void prepareHandshake(Stream::TlsLayer& layer, std::string const& host, TlsTrust const& trust) {
  SSL* const native = layer.native_handle();
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  bool const literal = !ec;
  // RFC 6066 3: a literal address is no server name.
  if (!literal) SSL_set_tlsext_host_name(native, host.c_str());
  if (!trust.verify) return;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
  } else {
    SSL_set1_host(native, host.c_str());
  }
}

std::string certificateComplaint(Stream::TlsLayer& layer, TlsTrust const& trust) {
  if (!trust.verify) return {};
  // This is also X509_V_OK when no certificate was presented, so a handshake that failed earlier
  // for another reason yields no complaint here.
  long const result = SSL_get_verify_result(layer.native_handle());
  if (result == X509_V_OK) return {};
  std::string complaint = X509_verify_cert_error_string(result);
  // A chain that ends at a CA nobody here trusts: a private CA, most likely.
  if (result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
      result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
    complaint += " (--cacert FILE trusts the CA in FILE)";
  }
  return complaint;
}

}  // namespace brontavel::client
