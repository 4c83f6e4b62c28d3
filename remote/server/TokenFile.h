#pragma once
// The bearer tokens a server accepts, kept as their SHA-256 digests so that
// the file holds no secret: one "NAME:SHA256-HEX" a line; blank lines and
// lines starting with "#" are passed over.
#include <map>
#include <optional>
#include <string>

namespace korlink::remote {

class TTokenFile {
public:
  TTokenFile() = default;
  // Throws std::runtime_error naming the file, and the line that does not fit.
  static TTokenFile Read(const std::string& path);

  bool Empty() const { return FNames.empty(); }
  // The name of `token`, when the file lists its digest.
  std::optional<std::string> NameOf(const std::string& token) const;

private:
  std::map<std::string, std::string> FNames; // lower-case hex digest -> name
};

// The SHA-256 digest of `text` as 64 lower-case hex digits.
std::string Sha256Hex(const std::string& text);

} // namespace korlink::remote
