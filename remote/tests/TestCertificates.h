#pragma once
// Certificates for TLS on loopback, made with the openssl command line in a
// directory of the caller's: a CA, a server certificate for 127.0.0.1 and
// localhost that it signed, a second CA that signed nothing the server has,
// and client certificates signed by either. Short-lived, unencrypted keys:
// for tests and benchmarks only.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/KorvaneSim.h"

namespace korlink::test {

struct TCertificates {
  std::string Ca, OtherCa, Cert, Key;
};

inline TCertificates MakeCertificates(const std::filesystem::path& dir)
{
  const std::string d = dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1";
  const std::string script =
      "set -e; cd '" + d + "'; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext;" +
      "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -subj /CN=test-ca 2>/dev/null;" +
      "openssl req -x509" + ec + " -keyout other.key -out other.pem -subj /CN=other-ca 2>/dev/null;" +
      "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null;" +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1" +
      " -extfile san.ext -out server.pem 2>/dev/null";
  TChildProcess shell({"/bin/sh", "-c", script}, -1);
  if (const int exit = shell.Wait(); exit != 0)
    throw std::runtime_error("openssl could not make the test certificates in " + d + " (exit " +
                             std::to_string(exit) + ")");
  return {d + "/ca.pem", d + "/other.pem", d + "/server.pem", d + "/server.key"};
}

struct TClientCertificate {
  std::string Cert, Key;
};

// A client certificate NAME.pem with key NAME.key for `subject` (such as
// "/CN=alice/O=Lab"), signed by the CA MakeCertificates made, or by the
// other one.
inline TClientCertificate MakeClientCertificate(const std::filesystem::path& dir, const std::string& name,
                                                const std::string& subject, bool byOtherCa = false)
{
  const std::string d = dir.string();
  const std::string ca = byOtherCa ? "other" : "ca";
  const std::string script = "set -e; cd '" + d + "'; printf 'extendedKeyUsage=clientAuth\\n' > client.ext;" +
                             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                             name + ".key' -out '" + name + ".csr' -subj '" + subject + "' 2>/dev/null;" +
                             "openssl x509 -req -in '" + name + ".csr' -CA " + ca + ".pem -CAkey " + ca +
                             ".key -CAcreateserial -days 1 -extfile client.ext -out '" + name +
                             ".pem' 2>/dev/null";
  TChildProcess shell({"/bin/sh", "-c", script}, -1);
  if (const int exit = shell.Wait(); exit != 0)
    throw std::runtime_error("openssl could not make the client certificate " + name + " (exit " +
                             std::to_string(exit) + ")");
  return {d + "/" + name + ".pem", d + "/" + name + ".key"};
}

} // namespace korlink::test
