#pragma once
// The rule for a link whose instrument went away and answers again: the
// reopened link has passed the whole open handshake, the probe line's
// identity pattern included, and must then be the very instrument it lost,
// by the identity it answers to "?" and by the serial number (ident string)
// in its flash. One that comes back different leaves the link broken.
#include <string>

namespace korlink {

// What a link knew of its instrument while it was open.
struct TKorKnownInstrument {
  std::string Identity;     // the answer to "?", such as "QM001003"
  std::string SerialNumber; // the ident string read from its flash
};

// Why the instrument a reopen reached is not the one the link lost, in words
// for a person ("instrument came back as QM002004, not QM001003"); empty when
// it is the same one.
std::string ReturnedAsAnother(const TKorKnownInstrument& lost, const TKorKnownInstrument& reached);

} // namespace korlink
