/*
 * Reads a token file into a map from digest to client name and looks up presented tokens in it.
 * NameOf hashes the token with Sha256Hex and searches for the result, so both sides must be
 * lower-case hex; Read lowers each digest before IsDigest tests it. One bad line makes the whole
 * read fail.
 */
#include "server/TokenFile.h"

#include "platform/AsciiCase.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace korlink::remote {

namespace {

bool IsDigest(const std::string& text)
{
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

std::string Sha256Hex(const std::string& text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3f becomes "3", then "f".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xF];
  }
  return hex;
}

TTokenFile TTokenFile::Read(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read the token file " + path);
  TTokenFile tokens;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
      continue;
    // The last colon splits, so a name may itself contain colons.
    const std::size_t colon = line.rfind(':');
    const std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    const std::string digest =
        colon == std::string::npos ? std::string() : AsciiLowered(line.substr(colon + 1));
    if (name.empty() || !IsDigest(digest))
      throw std::runtime_error("token file " + path + " line " + std::to_string(number) +
                               ": want NAME:SHA256-HEX (64 hex digits)");
    // Several digests may share a name; for a digest listed twice, the later line's name wins.
    tokens.FNames[digest] = name;
  }
  return tokens;
}

std::optional<std::string> TTokenFile::NameOf(const std::string& token) const
{
  // An empty token would hash like any other text, so it is turned away before the lookup.
  if (token.empty())
    return std::nullopt;
  const auto found = FNames.find(Sha256Hex(token));
  if (found == FNames.end())
    return std::nullopt;
  return found->second;
}

} // namespace korlink::remote
