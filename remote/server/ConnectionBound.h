#pragma once
// Bounds the connections the server accepts by the descriptors it has left.
// gRPC's listener stops accepting for good once accept4 fails with EMFILE
// (seen with Debian's gRPC 1.51), so a flood of connections would shut out
// every later client. While a bound lives, a connection accepted with fewer
// than a reserve of descriptors left is closed at once, and a listener that
// meets EMFILE anyway is told to wait for the next connection instead.
namespace korlink::remote {

class TConnectionBound {
public:
  // Descriptors kept free for the links, the log and gRPC's own needs.
  static constexpr int Reserve = 64;

  // `descriptorLimit` is the soft open-file limit in force.
  explicit TConnectionBound(int descriptorLimit);
  ~TConnectionBound();
  TConnectionBound(const TConnectionBound&) = delete;
  TConnectionBound& operator=(const TConnectionBound&) = delete;
};

} // namespace korlink::remote
