#include "FormatReply.h"

QByteArray FormatReply(const QByteArray& reply, bool hexForm)
{
  if (hexForm) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    QByteArray line;
    line.reserve(reply.size() * 3);
    for (const char c : reply) {
      const auto b = static_cast<unsigned char>(c);
      line.append(Digits[b >> 4]);
      line.append(Digits[b & 0x0F]);
      line.append(',');
    }
    return line;
  }
  QByteArray line = reply;
  for (char& c : line) {
    // 0x30, not 0x20: spaces, punctuation below the digits and line ends all
    // become "." so one reply always stays on one line.
    if (static_cast<unsigned char>(c) < 0x30)
      c = '.';
  }
  return line;
}
